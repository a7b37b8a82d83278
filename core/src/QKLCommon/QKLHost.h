// Facts about this product and the host it runs on. Safe on any thread.
#pragma once

#include <string>

namespace QKL {

std::string getProductVersion();
void getNxrVersion(std::string& version, std::string& release);

/// Chooses the address at which others reach this agent. False, and detection takes over, when no interface
/// of the host has it.
bool setConfigAgentAccessAddress(const std::string& address);
std::string getConfigAgentAccessAddress();

}  // namespace QKL
