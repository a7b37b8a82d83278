#include "QKLSecurity/QKLProtectedStorage.h"

#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLMessage/QKLPackets.h"

namespace QKL {
namespace {

std::string storageFile()
{
    return QKLInstanceFolders::etc().leaf("master.xml");
}

}  // namespace

int QKLProtectedStorage::getMasterLogin(std::string& user, std::string& password)
{
    const QKLMessageHolder stored = makePacket();
    if (stored->loadFile(storageFile()) != 0)
        return -1;
    const auto login = stored->body();
    return login.getString(user, Tag::Name) == 0 && login.getString(password, Tag::Password) == 0 ? 0 : -1;
}

int QKLProtectedStorage::setMasterLogin(const std::string& user, const std::string& password)
{
    const QKLMessageHolder stored = makePacket();
    auto login = stored->body();
    login.append(Tag::Name, user);
    login.append(Tag::Password, password);
    return stored->replaceFile(storageFile());
}

}  // namespace QKL
