#include "QKLSecurity/QKLRealm.h"

#include "QKLMessage/QKLMessageIterator.h"
#include "QKLSecurity/QKLAccessChecker.h"

namespace QKL {

const QKLGUID QKLRealm::systemRealmID("00000000-0000-0000-0000-000000000001");

int QKLRealm::Writer::operator()(QKLMessageIterator& at, const QKLRealm& realm) const
{
    at.put(realm.id, Tag::ID);
    return at.setString(realm.name, Tag::Name);
}

int QKLAuthM::getRealms(std::vector<QKLRealm>& realms) const
{
    if (!QKLAccessChecker::getClientContext().hasFullAccess())
        return -1;
    realms = {{QKLRealm::systemRealmID, "System"}};
    return 0;
}

Ref<QKLAuthM> QKLLibFunctionality::getAuthMLocal() const
{
    return makeRef<QKLAuthM>();
}

}  // namespace QKL
