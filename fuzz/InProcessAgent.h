// A whole agent for the length of one input, on the calling thread, so that an input always does the same.
//
// Even with full access it cannot reach beyond its temporary root: its only pipe kind neither listens nor connects,
// it has no plug-ins, and the system operator, which runs programs, is left out.
#pragma once

#include "QKLConnection/QKLEventLoopPipe.h"
#include "QKLControl/director/QKLGenDirector.h"

#include <string>
#include <string_view>

namespace QKL::Fuzz {

/// With every right that a system command asks for, except that of changing the configuration.
constexpr std::string_view USER = "ann";
constexpr std::string_view PASSWORD = "open-sesame";

class InProcessAgent : public QKLGenDirectorPrototype {
public:
    enum class Door { Network, Local };

    /// A running agent with the operators `sessionm` and `sample`, a slave and a child environment.
    static Ref<InProcessAgent> start();
    /// Runs the shut-down to its end.
    void stop();

    /// The client's end of a new connection; null once the agent is stopping.
    QKLHandlePtr admit(Door door);
    void runPass();
    bool isStopping() const { return m_stopping; }
    bool wasReconfigured() const { return m_reconfigured; }

protected:
    int saveConfig2File() override;

private:
    InProcessAgent();

    bool m_started = false;
    bool m_reconfigured = false;
};

}  // namespace QKL::Fuzz
