#include "QKLCommon/QKLHost.h"

#include "QKLCommon/QKLSetting.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <vector>

namespace QKL {
namespace {

constexpr const char* RELEASE = "1";

struct HostAddress {
    std::string text;
    bool isExternalIPv4 = false;
};

std::vector<HostAddress> hostAddresses()
{
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return {};

    std::vector<HostAddress> addresses;
    for (const ifaddrs* at = interfaces; at; at = at->ifa_next) {
        const int family = at->ifa_addr ? at->ifa_addr->sa_family : AF_UNSPEC;
        if ((family != AF_INET && family != AF_INET6) || !(at->ifa_flags & IFF_UP))
            continue;
        const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        char text[NI_MAXHOST];
        if (getnameinfo(at->ifa_addr, size, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            addresses.push_back({text, family == AF_INET && !(at->ifa_flags & IFF_LOOPBACK)});
    }
    freeifaddrs(interfaces);
    return addresses;
}

QKLSetting<std::string>& chosenAddress()
{
    static auto& address = *new QKLSetting<std::string>;
    return address;
}

}  // namespace

std::string getProductVersion()
{
    return QKL_VERSION;
}

void getNxrVersion(std::string& version, std::string& release)
{
    version = QKL_VERSION;
    release = RELEASE;
}

bool setConfigAgentAccessAddress(const std::string& address)
{
    const bool found = std::ranges::count(hostAddresses(), address, &HostAddress::text) != 0;
    chosenAddress().set(found ? address : std::string());
    return found;
}

std::string getConfigAgentAccessAddress()
{
    if (std::string chosen = chosenAddress().get(); !chosen.empty())
        return chosen;
    const auto addresses = hostAddresses();
    const auto detected = std::ranges::find_if(addresses, &HostAddress::isExternalIPv4);
    return detected != addresses.end() ? detected->text : "127.0.0.1";
}

}  // namespace QKL
