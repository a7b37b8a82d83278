// Real agents that are joined to a group; link `qkl_harness`.
#pragma once

#include "support/Agent.h"

namespace QKL::Test {

/// A master and its slave. They are stopped until `start`, so that a test can add users and settings.
struct Group {
    Group() { slave.join(master); }

    void start()
    {
        master.start();
        slave.start();
    }

    Agent master{Agent::Stopped};
    Agent slave{Agent::Stopped};
};

/// The entry of `environments.xml` for a running environment.
inline std::string environment(const std::string& eid, const std::string& parent, const std::string& socket = {})
{
    return "<env><eid>" + eid + "</eid><parent>" + parent + "</parent><running>1</running><pipe>" + socket +
           "</pipe></env>";
}

/// With a third agent, in a child environment of the slave.
struct GroupWithChild : Group {
    GroupWithChild()
    {
        const std::string known =
            "<data>" + environment(slave.eid(), {}) + environment(child.eid(), slave.eid(), child.socket()) + "</data>";
        master.root().write("etc/environments.xml", known);
        slave.root().write("etc/environments.xml", known);
    }

    Agent child;
};

/// Has `sample` sleep, and returns the request's id once the operator itself has reported that it runs.
inline std::string startSleeper(Client& client, QKLMessageHolder sleep)
{
    sleep->setReportProgress(true);
    const std::string id = client.send(std::move(sleep));
    for (;;) {
        const auto message = client.receive();
        if (message->id() != id)
            continue;
        if (!hasFlag(*message, Flag::More))
            throw std::runtime_error("the sleeper does not start:\n" + message->text());
        if (valueAt(message, "/data/progress/state") == "1")
            return id;
    }
}

inline std::string startSleeper(Client& client, const std::string& host, int milliseconds = 100'000)
{
    return startSleeper(client,
                        request("sample", "<sleep><ms>" + std::to_string(milliseconds) + "</ms></sleep>", host));
}

}  // namespace QKL::Test
