/*
 * Implements the sample commands, which the constructor enters in a table by name. Each reads its
 * parameters from the request and either refuses them with an error or fills in the reply. `relay`
 * is the exception: it posts a question to another operator and leaves the reply to a handler. The
 * `sleep` commands of all instances share one flag, which `wakeSleepers` sets.
 */
#include "SampleOperator.h"

#include "QKLControl/access/QKLOpRequestHandler.h"
#include "QKLMessage/QKLPackets.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace QKL {
namespace {

constexpr int MAX_BULK_SIZE = 24 << 20;

std::mutex sleepMutex;
std::condition_variable wakeUp;
// Guarded by `sleepMutex`. Nothing resets it, so a `sleep` that starts after `wakeSleepers` does
// not wait either.
bool awake = false;

class SampleEvent : public QKLEventData {
public:
    explicit SampleEvent(std::string_view name) : m_name(name) {}

    void addSubscriptionName(QKLMessage& message) const override { message.addSubscriptionName(m_name); }
    void write(QKLMessageIterator& at) const override { at.append("name", m_name); }

private:
    // A copy, because the event is shared and may outlive the request that the name was read from.
    std::string m_name;
};

}  // namespace

SampleOperator::SampleOperator()
{
    m_commands = {
        {"echo", &SampleOperator::echo},   {"sleep", &SampleOperator::sleep}, {"bulk", &SampleOperator::bulk},
        {"raise", &SampleOperator::raise}, {"relay", &SampleOperator::relay},
    };
}

void SampleOperator::wakeSleepers()
{
    const std::lock_guard lock(sleepMutex);
    awake = true;
    wakeUp.notify_all();
}

void SampleOperator::echo(QKLMessageIterator* request, QKLMessageIterator* reply)
{
    // A request holding `<a>1</a>` is answered with `<echo><a>1</a></echo>`.
    reply->append("echo").appendChildren(*request);
}

void SampleOperator::sleep(QKLMessageIterator* request, QKLMessageIterator* reply)
{
    // An absent number becomes -1 and is refused like a negative one, while 0 is accepted and
    // hardly waits.
    const int milliseconds = request->intValue("ms").value_or(-1);
    if (milliseconds < 0)
        return refuse(reply, "ms must be a number of milliseconds");

    if (request->contains("timeout")) {
        const int seconds = request->intValue("timeout").value_or(0);
        if (seconds <= 0)
            return refuse(reply, "timeout must be a number of seconds");
        // The timeout is reported before the start, and if that fails the command ends here
        // without waiting or adding an ok.
        if (reportTimeout(request, seconds) != 0)
            return;
    }

    reportStart(request);
    {
        std::unique_lock lock(sleepMutex);
        // The condition is tested before waiting and after each wake-up, so a spurious one does
        // not end the sleep early. The lock is given up before the finish is reported.
        wakeUp.wait_for(lock, std::chrono::milliseconds(milliseconds), [] { return awake; });
    }
    reportFinish(request);
    addOk(reply);
}

void SampleOperator::bulk(QKLMessageIterator* request, QKLMessageIterator* reply)
{
    const int size = request->intValue("size").value_or(-1);
    // The limit is 24 << 20, or 25,165,824 bytes; that size itself is still allowed.
    if (size < 0 || size > MAX_BULK_SIZE)
        return refuse(reply, formatText("size must be a number of bytes, at most %d", MAX_BULK_SIZE));
    reply->append("bulk", std::string(size, 'x'));
}

void SampleOperator::raise(QKLMessageIterator* request, QKLMessageIterator* reply)
{
    const auto name = request->value("name").value_or("");
    if (name.empty())
        return refuse(reply, "name is absent");

    QKLAuditor::get().raise({.source = getID(),
                             .eid = getEID(),
                             .category = "sample",
                             .name = std::string(name),
                             .info = QKLInfo("A sample event was raised"),
                             .data = std::make_shared<SampleEvent>(name)});
    addOk(reply);
}

void SampleOperator::relay(QKLMessageIterator* request, QKLMessageIterator* reply)
{
    const auto target = request->value("to").value_or("");
    // The name becomes both the address and an element of the question, and a slash separates the
    // steps of a path, as in `dst/host` below.
    if (target.empty() || target.find('/') != std::string_view::npos)
        return refuse(reply, "to must be the name of an operator");

    auto question = makeRequest(getID(), target);
    question->body().append(target).append("echo");
    if (const auto host = request->value("host"))
        question->root().setString(*host, "dst/host");

    // The handler gets the original request, since the answer arrives after this method has
    // returned. That is why no ok is added here and the command is marked as asynchronous instead.
    const auto handler = makeRef<QKLOpRequestHandlerPrototype>(this, request->getMessage());
    getLocalAccess()->getAsyncConnection()->post(question.release(), handler);
    asyncCommand();
}

void SampleOperator::refuse(QKLMessageIterator* reply, std::string_view reason)
{
    addError(reply, QKLErrors, ErrorCode::InvalidPacket, reason);
}

}  // namespace QKL
