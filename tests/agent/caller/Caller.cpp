// A plug-in whose command asks another operator and answers with what that has answered:
//
//     <ask><way/><host/><to/><command>…</command></ask>
//
// and whose other command keeps its instance from everything else for a while: <nap><ms/></nap>
//
// "caller" runs in a pool, "lone_caller" as a single instance.
#include "QKLControl/access/QKLOpAccess.h"
#include "QKLControl/access/QKLOpRequestHandler.h"
#include "QKLControl/accessers/QKLOperatorFactory.h"
#include "QKLMessage/QKLPackets.h"

#include <chrono>
#include <thread>

using namespace QKL;

namespace {

int copyOutputs(const QKLMessage& reply, QKLMessageIterator* output)
{
    for (const auto part : reply.root().child(Tag::Data)->children())
        output->appendChildren(part);
    return 0;
}

/// Asks once more on the same connection, when it is given a second question.
class Forwarder : public QKLOpRequestHandlerPrototype {
public:
    using QKLOpRequestHandlerPrototype::QKLOpRequestHandlerPrototype;

    void handleOk() override
    {
        if (again)
            getConnection()->post(again.release(), this);
        else
            QKLOpRequestHandlerPrototype::handleOk();
    }

    QKLMessageHolder again;

private:
    void addOkOutput(QKLMessageIterator* output) override { copyOutputs(*getReply(), output); }
};

class Caller : public QKLOperatorAsyncPrototype {
public:
    Caller() { m_commands = {{"ask", &Caller::ask}, {"nap", &Caller::nap}}; }

private:
    void nap(QKLMessageIterator* request, QKLMessageIterator* reply)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(request->intValue("ms").value_or(0)));
        addOk(reply);
    }

    void ask(QKLMessageIterator* request, QKLMessageIterator* reply)
    {
        const auto way = request->value("way").value_or("");
        const std::string host(request->value("host").value_or(""));
        const auto peer = request->get<QKLConnectionInfo>("peer").value_or(QKLConnectionInfo("agent", host));

        if (way == "async")
            return askLater(getLocalAccess()->getAsyncConnection(), request);
        if (way == "exclusive_async")
            return askLater(getLocalAccess()->connectExclusiveAsync({}, {}, nullptr, &peer), request);
        if (way == "exclusive_sync")
            return askNow(QKLOpAccessAgentPrototype::createInstance(peer, this, envCache())->connectExclusiveSync(),
                          request, reply);

        const auto access = QKLOpSyncAccessPrototype::createInstance(host, this);
        access->muteProgress(false);
        askNow(access->getSyncConnection(), request, reply);
    }

    void askLater(const Ref<QKLAsyncConnectionPrototype>& connection, QKLMessageIterator* request)
    {
        const auto handler = makeRef<Forwarder>(this, request->getMessage());
        if (request->contains("twice"))
            handler->again = question(*request);
        connection->post(question(*request).release(), handler);
        asyncCommand();
    }

    void askNow(const Ref<QKLSyncConnectionPrototype>& connection, QKLMessageIterator* request,
                QKLMessageIterator* reply)
    {
        if (request->contains("twice"))
            connection->call(question(*request).release(), makeRef<QKLRequestSyncHandlerPrototype>());

        const auto handler = makeRef<QKLOpRequestSyncHandlerPrototype>(request, reply, this, QKLErrors);
        const auto context = makeRef<QKLRequestContextLocalPrototype>();
        context->setMsgWriter([&](QKLMessageIterator* output) { return copyOutputs(*handler->getReply(), output); });
        handler->setContext(context);
        connection->call(question(*request).release(), handler);
    }

    static QKLMessageHolder question(const QKLMessageIterator& ask)
    {
        const auto target = ask.value("to").value_or("");
        auto message = makeRequest({}, target);
        message->body().append(target).appendChildren(*ask.child("command"));
        message->setReportProgress(true);
        if (ask.contains("complex")) {
            addFlags(*message, Flag::Complex);
            message->setLogging(true);
        }
        if (const auto host = ask.value("host").value_or(""); !host.empty() && ask.value("way") != "sync")
            message->root().setString(host, "dst/host");
        return message;
    }
};

const auto pooled = makeRef<QKLOperatorFactory<Caller>>("caller");
const auto single = makeRef<QKLOperatorFactory<Caller, int, 1, 1, 1, 0>>("lone_caller");

}  // namespace

extern "C" int initQKLPlugIn()
{
    return 0;
}
