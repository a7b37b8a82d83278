#pragma once

#include <string>

namespace QKL {

/// The login with which a slave reaches its master, kept in `etc/master.xml`, private to the owner. 0 or -1.
struct QKLProtectedStorage {
    static int getMasterLogin(std::string& user, std::string& password);
    static int setMasterLogin(const std::string& user, const std::string& password);
};

}  // namespace QKL
