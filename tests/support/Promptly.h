// How long a test lets the agent take, in builds with and without sanitizers and on a machine that is busy.
#pragma once

#include "support/Client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace QKL::Test {

/// Whether the tests are built with sanitizers, which make the agent many times slower and tell nothing by its size.
#ifdef QKL_SANITIZED
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

/// What the agent may take for a small request, whatever else it does meanwhile.
constexpr std::chrono::nanoseconds PROMPTLY = std::chrono::seconds(SANITIZED ? 10 : 1);

/// What the agent may take for a request that is as large as `reference`: `PROMPTLY`, or on a busy machine five
/// times what it takes just then to answer `reference` for `client`.
class Promptly {
public:
    /// Serves `client` once, so that its own login is not what is timed.
    Promptly(Client& client, QKLMessageHolder reference) : m_client(client), m_reference(std::move(reference))
    {
        EXPECT_EQ(errorCode(m_client.call("", "<ping/>")), 0);
    }

    std::chrono::nanoseconds now()
    {
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(errorCode(m_client.call(QKLMessageHolder(m_reference->clone()))), 0);
        return std::max<std::chrono::nanoseconds>(PROMPTLY, 5 * (std::chrono::steady_clock::now() - began));
    }

private:
    Client& m_client;
    QKLMessageHolder m_reference;
};

}  // namespace QKL::Test
