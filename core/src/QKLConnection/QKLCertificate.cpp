/*
 * Makes a P-256 key and a certificate signed with that same key, and stores both as PEM files.
 * `generateCertificate` builds everything in memory first, so no file is touched when OpenSSL
 * fails. Errors come back as -1 through `failWith`, with errno and the last error text set.
 */
#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLConnection/QKLChannel.h"
#include "QKLConnection/QKLOpenSSL.h"
#include "QKLConnection/QKLSSLPipe.h"

#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cerrno>

namespace QKL {
namespace {

/// From yesterday, for peers whose clock is behind.
constexpr int FIRST_VALID_DAY = -1;
// 7300 days, which is a few leap days less than twenty calendar years.
constexpr int LAST_VALID_DAY = 20 * 365;

OpenSSLPtr<X509> selfSign(const std::string& commonName, EVP_PKEY* key)
{
    OpenSSLPtr<X509> owned(X509_new());
    X509* certificate = owned.get();
    if (!certificate)
        return nullptr;

    // This points into the certificate, so the entry added below changes the certificate itself.
    X509_NAME* subject = X509_get_subject_name(certificate);
    const auto* name = reinterpret_cast<const unsigned char*>(commonName.c_str());
    std::uint64_t serial = 0;
    // The chain stops at the first failure. Its order matters: the issuer is a copy of the
    // finished subject, and the signature comes last since it covers the fields set before it.
    const bool made = RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1 &&
                      ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate), serial) &&
                      X509_set_version(certificate, X509_VERSION_3) &&
                      X509_time_adj_ex(X509_getm_notBefore(certificate), FIRST_VALID_DAY, 0, nullptr) &&
                      X509_time_adj_ex(X509_getm_notAfter(certificate), LAST_VALID_DAY, 0, nullptr) &&
                      X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8, name, -1, -1, 0) &&
                      X509_set_issuer_name(certificate, subject) && X509_set_pubkey(certificate, key) &&
                      X509_sign(certificate, key, EVP_sha256());
    return made ? std::move(owned) : nullptr;
}

int save(BIO* pem, const std::string& path)
{
    char* text = nullptr;
    const long size = BIO_get_mem_data(pem, &text);
    if (replacePrivateFile(path, std::string_view(text, size)) == 0)
        return 0;
    // Taken before formatting can change errno.
    const int code = errno;
    return failWith(code, formatText("Cannot write %s: %s", path, formatWin32Error(code)));
}

}  // namespace

int generateCertificate(const std::string& commonName, const std::string& certificateFile, const std::string& keyFile)
{
    // Drops errors left by earlier calls on this thread, which `takeOpenSSLError` could otherwise
    // report.
    ERR_clear_error();
    const OpenSSLPtr<EVP_PKEY> key(EVP_EC_gen("P-256"));
    const OpenSSLPtr<X509> certificate = key ? selfSign(commonName, key.get()) : nullptr;
    // OpenSSL wipes a buffer of this kind when freeing it, which suits the key's text.
    const OpenSSLPtr<BIO> keyPem(BIO_new(BIO_s_secmem()));
    const OpenSSLPtr<BIO> certificatePem(BIO_new(BIO_s_mem()));
    if (!certificate || !PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ||
        !PEM_write_bio_X509(certificatePem.get(), certificate.get()))
        return failWith(EINVAL, "Cannot make a certificate: " + takeOpenSSLError());

    // The key goes first; if it cannot be saved, the certificate file stays as it was.
    return save(keyPem.get(), keyFile) == 0 ? save(certificatePem.get(), certificateFile) : -1;
}

}  // namespace QKL
