#pragma once

#include "QKLCore/QKLHandle.h"
#include "QKLEnvironment/QKLConfiguration.h"
#include "common/DirectorID.h"

#include <functional>
#include <string>
#include <vector>

namespace QKL {

/// An agent's root, opened by one command at a time; others wait their turn. All throws a line that says why not.
///
/// Two locks lie on folders: the one on `etc` gives the turn, and the one on `run` is a running agent's.
class Root {
public:
    /// Also makes `folder` the root of this process.
    explicit Root(const std::string& folder);

    /// Makes this the root of the process again, after another was opened.
    void enter() const;
    const std::string& folder() const { return m_folder; }
    const QKLEID& eid() const { return m_eid; }
    /// As it was when the root was opened.
    const QKLConfiguration& configuration() const { return m_configuration; }
    /// The listeners that this configuration asks for.
    std::vector<QKLConnectivityInfo> listeners() const;

    bool isRunning() const { return !m_agentLock; }
    /// Keeps other agents out of the root for as long as the result is held. Null when one is running.
    QKLHandlePtr agentLock() const { return m_agentLock; }

    /// Changes the file or, when the agent is running, has the agent make the change, which then holds at once.
    void reconfigure(const std::function<void(QKLConfiguration&)>& change) const;

private:
    std::string m_folder;
    QKLHandlePtr m_turn;
    QKLHandlePtr m_agentLock;
    QKLConfiguration m_configuration;
    QKLEID m_eid;
};

/// Fail when the operation did not answer 0: with the last error text, or with errno for writing `path`.
void require(int result);
void requireWritten(int result, const std::string& path);

}  // namespace QKL
