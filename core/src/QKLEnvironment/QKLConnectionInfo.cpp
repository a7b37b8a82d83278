#include "QKLEnvironment/QKLConnectionInfo.h"

#include "QKLMessage/QKLMessageIterator.h"

namespace QKL {
namespace {

constexpr std::string_view DOMAIN_KEY = "domain";
constexpr std::string_view AGENT_KEY = "agent";
constexpr int MAX_PORT = 65535;

void writeIfSet(QKLMessageIterator& at, QKLKey key, std::string_view value)
{
    if (!value.empty())
        at.setString(value, key);
}

void writeWhereKnown(QKLMessageIterator& at, const QKLAuthName& login)
{
    writeIfSet(at, DOMAIN_KEY, login.domain);
    if (login.realm.isValid())
        at.put(login.realm, Tag::Realm);
}

QKLAuthName readUser(const QKLMessageIterator& at)
{
    QKLAuthName login;
    login.name = at.value(Tag::Name).value_or("");
    login.domain = at.value(DOMAIN_KEY).value_or("");
    login.realm = at.get<QKLGUID>(Tag::Realm).value_or(QKLGUID());
    return login;
}

}  // namespace

int QKLAuthName::Writer::operator()(QKLMessageIterator& at, const QKLAuthName& value) const
{
    at.setString(value.name, Tag::Name);
    writeWhereKnown(at, value);
    if (value.agent)
        at.setInt(1, AGENT_KEY);
    writeIfSet(at, Tag::Password, value.secret);
    return 0;
}

int QKLAuthName::Reader::operator()(const QKLMessageIterator& at, QKLAuthName& value) const
{
    if (!at.contains(Tag::Name))
        return -1;
    value = readUser(at);
    value.agent = at.contains(AGENT_KEY) && at.intValue(AGENT_KEY) != 0;
    value.secret = at.value(Tag::Password).value_or("");
    return 0;
}

int QKLConnectionInfo::Writer::operator()(QKLMessageIterator& at, const QKLConnectionInfo& value) const
{
    at.setString(value.address, Tag::Address);
    writeIfSet(at, Tag::Protocol, value.protocol);
    if (value.port != 0)
        at.setInt(value.port, Tag::Port);
    writeIfSet(at, Tag::Name, value.login.name);
    writeWhereKnown(at, value.login);
    writeIfSet(at, Tag::Password, value.password);
    return 0;
}

int QKLConnectionInfo::Reader::operator()(const QKLMessageIterator& at, QKLConnectionInfo& value) const
{
    // A mistyped port must not quietly become the default one: the password would go to the wrong service.
    const auto address = at.value(Tag::Address);
    const auto port = at.contains(Tag::Port) ? at.intValue(Tag::Port) : 0;
    if (!address || !port || *port < 0 || *port > MAX_PORT)
        return -1;

    value.address = *address;
    value.protocol = at.value(Tag::Protocol).value_or("");
    value.port = *port;
    value.login = readUser(at);
    value.password = at.value(Tag::Password).value_or("");
    return 0;
}

}  // namespace QKL
