/*
 * Keeps the users' password hashes and the secrets shared with slaves in two XML files, and
 * compares secrets. Each operation reads its file anew through `RecordFile`, and the storing ones
 * replace a whole record and write the file back. Passwords go through scrypt with a salt and
 * costs kept in the record, so a check repeats the computation with the stored values. The secret
 * shared with the master comes from protected storage instead.
 */
#include "Credentials.h"

#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLCommon/QKLStrings.h"
#include "QKLEnvironment/QKLConfiguration.h"
#include "QKLMessage/QKLPackets.h"
#include "QKLSecurity/QKLProtectedStorage.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace QKL {
namespace {

// In bytes; as hexadecimal text, a secret or a hash has 64 characters.
constexpr std::size_t SECRET_SIZE = 32;

/// A file of records, each told from the others by the value of one child.
class RecordFile {
public:
    RecordFile(const char* name, const char* record, const char* key)
        : m_path(QKLInstanceFolders::etc().leaf(name)), m_record(record), m_key(key)
    {
        // A file that does not exist counts as readable and empty, so the first `save` creates it.
        // One that cannot be loaded is remembered, and `save` then refuses to overwrite it.
        m_readable = !fentryExists(m_path) || m_content->loadFile(m_path) == 0;
        if (!m_readable)
            QKL_LOG(Error, "Cannot read %s", m_path);
    }

    // The result points into `m_content`, so the RecordFile has to outlive it and whatever text is
    // read from it.
    std::optional<QKLMessageIterator> find(std::string_view key) const
    {
        for (const auto record : m_content->body().children(m_record)) {
            if (record.value(m_key) == key)
                return record;
        }
        return std::nullopt;
    }

    /// A record that holds only its key, in place of an earlier one.
    QKLMessageIterator replace(std::string_view key)
    {
        // Removing the earlier record keeps the key unique, and also drops every child the caller
        // does not write again.
        if (auto earlier = find(key))
            earlier->remove();
        auto record = m_content->body().append(m_record);
        record.append(m_key, key);
        return record;
    }

    int save() const
    {
        if (!m_readable)
            setErrorMessage("%s is damaged; repair or remove it", m_path);
        else if (m_content->replaceFile(m_path) != 0)
            setErrorMessage("cannot write %s: %s", m_path, formatWin32Error(GetLastError()));
        else
            return 0;
        return -1;
    }

private:
    std::string m_path;
    // Only the pointers are kept; the callers pass string literals, which last.
    const char* m_record;
    const char* m_key;
    QKLMessageHolder m_content = makePacket();
    bool m_readable = false;
};

RecordFile users()
{
    return {"users.xml", "user", "name"};
}

RecordFile slaves()
{
    return {"slaves.xml", "slave", "eid"};
}

/// The costs are stored with each hash, so that they can be raised without locking anybody out.
struct Scrypt {
    // Scrypt needs about 128 * n * r bytes, here 128 * 32768 * 8, or 32 MiB. With r at 8, an n of
    // 1 << 20 would already exceed MAX_MEMORY and give an empty hash.
    int n = 1 << 15;
    int r = 8;
    int p = 1;
    std::string salt;

    /// Empty for costs that are out of bounds.
    std::string hash(std::string_view password) const
    {
        constexpr std::uint64_t MAX_MEMORY = 1 << 30;
        std::string key(SECRET_SIZE, '\0');
        const bool made =
            EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                           salt.size(), n, r, p, MAX_MEMORY, reinterpret_cast<unsigned char*>(key.data()), key.size());
        return made ? toHex(key) : std::string();
    }
};

}  // namespace

int storePassword(const std::string& user, std::string_view password)
{
    // Each call makes a new salt, so equal passwords get different hashes. Its hexadecimal text is
    // hashed as it stands and must not be decoded when checking.
    const Scrypt scrypt{.salt = makeSecret()};
    const std::string hash = scrypt.hash(password);
    // Tested before the file is touched, so a failure leaves the earlier password in force.
    if (hash.empty()) {
        setErrorText("there is not enough memory to hash the password");
        return -1;
    }

    auto file = users();
    auto stored = file.replace(user).append("scrypt");
    stored.setInt(scrypt.n, "n");
    stored.setInt(scrypt.r, "r");
    stored.setInt(scrypt.p, "p");
    stored.append("salt", scrypt.salt);
    stored.append("hash", hash);
    return file.save();
}

bool checkPassword(const std::string& user, std::string_view password)
{
    const auto file = users();
    // For an unknown user these default costs stay in place and the password is hashed all the
    // same, so the refusal takes about as long as one for a wrong password.
    Scrypt scrypt;
    std::string_view expected;
    if (const auto record = file.find(user)) {
        scrypt = {.n = record->intValue("scrypt/n").value_or(0),
                  .r = record->intValue("scrypt/r").value_or(0),
                  .p = record->intValue("scrypt/p").value_or(0),
                  .salt = std::string(record->value("scrypt/salt").value_or(""))};
        // Views the text inside `file`, which therefore has to live until the comparison is done.
        expected = record->value("scrypt/hash").value_or("");
    }
    // A record without costs gives n = 0, for which scrypt fails. Both hashes may then be empty,
    // and `sameSecret` refuses that.
    return sameSecret(scrypt.hash(password), expected);
}

int storeSlaveSecret(const QKLEID& slave, const std::string& secret)
{
    auto file = slaves();
    file.replace(slave.toString()).append("secret", secret);
    return file.save();
}

std::optional<std::string> secretSharedWith(const QKLEID& agent)
{
    const auto configuration = QKLConfiguration::getLocalConfig();
    // Comes first because an agent can be its own master, and it shares no secret with itself.
    if (agent == QKLConfiguration::getLocalEID())
        return std::nullopt;

    std::string secret;
    QKLEID master;
    QKLConfiguration::EIDSet group;
    if (configuration->getMaster(master) == 0 && agent == master) {
        std::string user;
        QKLProtectedStorage::getMasterLogin(user, secret);
    } else if (configuration->getGroupSlaves(group) == 0 && group.contains(agent)) {
        const auto file = slaves();
        if (const auto record = file.find(agent.toString()))
            secret = record->value("secret").value_or("");
    }
    // An agent that is neither master nor slave, a slave without a record and an empty secret all
    // end here as no secret.
    return secret.empty() ? std::nullopt : std::optional(secret);
}

std::string makeSecret()
{
    return toHex(randomBytes(SECRET_SIZE));
}

bool sameSecret(std::string_view a, std::string_view b)
{
    // Two empty texts do not match, so a missing secret cannot equal another missing one.
    // CRYPTO_memcmp takes the same time wherever the texts differ, but needs equal lengths, hence
    // the order of the tests.
    return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace QKL
