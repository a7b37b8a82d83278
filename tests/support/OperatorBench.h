#pragma once

#include "QKLControl/accessers/QKLAccesser.h"
#include "QKLControl/operators/QKLOperatorFunctional.h"
#include "support/Xml.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace QKL::Test {

using Messages = std::vector<QKLMessageHolder>;

/// Stands in for everything on the far side of an operator.
class RecordingAccesser : public QKLAccesserPrototype {
public:
    using QKLAccesserPrototype::QKLAccesserPrototype;

    bool send(QKLMessage* message, int) override
    {
        posted.emplace_back(message);
        return true;
    }
    /// Each step makes one incoming message; after the last, the pipe counts as closed.
    QKLMessage* receive() override
    {
        return m_received < arrivals.size() ? arrivals[m_received++]().release() : nullptr;
    }

    bool init() override { return true; }
    int reconfigure() override { return 0; }
    void disconnect(const Transport&) override {}

    Messages posted;
    std::vector<std::function<QKLMessageHolder()>> arrivals;

private:
    Transport getFreeTransport() override { return nullptr; }

    std::size_t m_received = 0;
};

/// The operator "op", whose commands a test gives as lambdas.
template <class Base>
class Scripted : public Base {
public:
    using Command = std::function<void(QKLMessageIterator* request, QKLMessageIterator* reply)>;

    template <class... Args>
    explicit Scripted(Args... arguments) : Base(arguments...)
    {
        this->setID("op");
    }

    void on(const std::string& name, Command command, const char* replyNamespace = nullptr)
    {
        m_script[name] = std::move(command);
        m_commands[name] = {&Scripted::run, replyNamespace};
    }

    using Base::ANSWER_LATER;
    using Base::asyncCommand;
    using Base::getTimeoutS;
    using Base::m_commands;
    using Base::m_environments;
    using Base::m_single;
    using Base::m_timeouts;
    using Base::setState;
    using Base::updateEID;

private:
    void run(QKLMessageIterator* request, QKLMessageIterator* reply)
    {
        m_script.at(std::string(request->name()))(request, reply);
    }

    std::map<std::string, Command> m_script;
};

/// One operator in front of a `RecordingAccesser`.
template <class Operator>
class OperatorBench {
public:
    OperatorBench() { op->initAccesser(accesser); }
    OperatorBench(const OperatorBench&) = delete;
    ~OperatorBench() { op->disconnect(accesser); }

    /// What the operator has posted since the last call.
    Messages posted() { return std::exchange(accesser->posted, {}); }

    /// Hands the operator a message, and returns what it has posted.
    Messages deliver(QKLMessageHolder message)
    {
        op->handleIncoming(message.release(), accesser);
        return posted();
    }

    /// The same for the request "7" of "client" with these commands, header attributes and root elements.
    Messages ask(const std::string& commands, const std::string& header = "flags='2'", const std::string& root = {})
    {
        return deliver(packet("<op>" + commands + "</op>", header, root));
    }

    static QKLMessageHolder packet(const std::string& body, const std::string& header = "flags='2'",
                                   const std::string& root = {})
    {
        return fromXml("<packet id='7' " + header + "><origin>client</origin><target>op</target>" + root + "<data>" +
                       body + "</data></packet>");
    }

    const Ref<Operator> op = makeRef<Operator>();
    const Ref<RecordingAccesser> accesser = makeRef<RecordingAccesser>(op);
};

/// The names of the elements below `parent`, nested in brackets, with the code of each error: "op(ok error:401)".
inline std::string outline(const QKLMessageIterator& parent)
{
    std::string text;
    for (const auto element : parent.children()) {
        text.append(text.empty() ? "" : " ").append(element.name());
        if (element.tag() == Tag::Error)
            text.append(":").append(element.value(Tag::Code).value_or("?"));
        else if (element.firstElement())
            text += "(" + outline(element) + ")";
    }
    return text;
}

/// That of each message's body, parted by " | "; an empty body shows as "-".
inline std::string outline(const Messages& messages)
{
    std::string text;
    for (const auto& message : messages) {
        const auto body = message->root().child(Tag::Data);
        text += (text.empty() ? "" : " | ") + (body && body->firstElement() ? outline(*body) : "-");
    }
    return text;
}

}  // namespace QKL::Test
