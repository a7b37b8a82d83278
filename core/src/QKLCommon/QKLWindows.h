// What stands in for the registry, the drives and the wide texts of a Windows host.
#pragma once

#include <string>
#include <string_view>

namespace QKL {

/// The codes of a service manager, which no errno value means. `formatWin32Error` knows their texts.
namespace ServiceError {
enum : int { RequestTimeout = 1053, AlreadyRunning = 1056, DoesNotExist = 1060, NotActive = 1062 };
}

/// A value of the registry, which is the file etc/registry.xml; empty when there is none. Case is ignored.
///
///     <data><entry><key>SOFTWARE\Vendor</key><name>Colour</name><value>red</value></entry></data>
std::string getStringFromReg(std::string_view key, std::string_view name);
/// An environment value; empty when it is not set.
std::string getenvU(const char* name);

/// Where a Windows path lies here: "C:\Temp" is drives/c/Temp in the agent's root.
std::string toLocalPath(std::string_view path);

/// UTF-8 as UTF-16. A byte that is part of no character becomes the replacement character.
std::u16string mbsToWcs(std::string_view text);

struct QKLIPv6 {
    /// Whether `address` is written like an IPv6 address, with or without a zone.
    static bool isResembling(std::string_view address);
};

}  // namespace QKL
