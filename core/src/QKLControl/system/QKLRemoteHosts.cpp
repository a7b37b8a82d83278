#include "QKLControl/system/QKLRemoteHosts.h"

#include "QKLCommon/QKLSetting.h"

#include <cerrno>

namespace QKL {
namespace {

QKLSetting<std::shared_ptr<QKLRemoteHosts>>& current()
{
    static auto& hosts = *new QKLSetting(std::make_shared<QKLRemoteHosts>());
    return hosts;
}

}  // namespace

std::shared_ptr<QKLRemoteHosts> QKLRemoteHosts::get()
{
    return current().get();
}

void QKLRemoteHosts::set(std::shared_ptr<QKLRemoteHosts> hosts)
{
    current().set(std::move(hosts));
}

int QKLRemoteHosts::connectShare(const std::string&, const std::string&, const std::string&)
{
    return ENOTSUP;
}

int QKLRemoteHosts::disconnectShare(const std::string&)
{
    return ENOTSUP;
}

int QKLRemoteHosts::locate(const std::string&, std::string&)
{
    return ENOTSUP;
}

int QKLRemoteHosts::waitForPipe(const std::string&, std::chrono::milliseconds)
{
    return ENOTSUP;
}

int QKLRemoteHosts::openPipe(const std::string&, QKLHandlePtr&)
{
    return ENOTSUP;
}

int QKLRemoteHosts::openManager(const std::string&, Handle&)
{
    return ENOTSUP;
}

int QKLRemoteHosts::openService(Handle, const std::string&, Handle&)
{
    return ENOTSUP;
}

int QKLRemoteHosts::createService(Handle, const std::string&, const std::string&, const std::string&, Handle&)
{
    return ENOTSUP;
}

int QKLRemoteHosts::startService(Handle)
{
    return ENOTSUP;
}

int QKLRemoteHosts::stopService(Handle)
{
    return ENOTSUP;
}

int QKLRemoteHosts::deleteService(Handle)
{
    return ENOTSUP;
}

int QKLRemoteHosts::queryService(Handle, Status&)
{
    return ENOTSUP;
}

int QKLRemoteHosts::closeHandle(Handle)
{
    return ENOTSUP;
}

}  // namespace QKL
