/*
 * Lets a test drive one accesser: requests written as XML go in through the fixture, workers carry
 * out the steps they find inside, and the owner collects the messages, events and disconnects that
 * come back. The test reads that collection only by running the loop until a condition holds.
 * Workers and test share one stage, reached through a global pointer that the fixture sets before
 * it creates an accesser. A worker that holds blocks its thread until the test releases its id, so
 * the teardown first releases everybody, then ends the accesser and waits for the threads.
 */
#pragma once

#include "QKLControl/accessers/QKLDisconnectBroadcaster.h"
#include "QKLControl/accessers/QKLOperatorFactory.h"
#include "QKLControl/accessers/QKLOperatorThread.h"
#include "QKLControl/operators/QKLOperatorFunctional.h"
#include "QKLMessage/QKLPackets.h"
#include "support/TestLoop.h"
#include "support/TestRoot.h"
#include "support/Xml.h"

#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>
#include <set>

namespace QKL::Test {

using Texts = std::vector<std::string>;

/// What the workers of all threads have done, and what they may do.
class Stage {
public:
    void note(std::string line)
    {
        const std::lock_guard lock(m_mutex);
        m_notes.push_back(std::move(line));
    }
    Texts notes() const
    {
        const std::lock_guard lock(m_mutex);
        // A copy, made under the lock, so that a test can search it while workers go on noting.
        return m_notes;
    }

    /// Lets the request with that id go on; with "*", all.
    void release(const std::string& id)
    {
        const std::lock_guard lock(m_mutex);
        // Ids are never taken out again. A release that comes before the hold is therefore not
        // lost, and a second hold with the same id does not block.
        m_released.insert(id);
        // Workers with different ids wait on the same condition variable, so all have to wake and
        // look for their own.
        m_changed.notify_all();
    }
    void hold(const std::string& id)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_released.contains(id) || m_released.contains("*"); });
    }

    // Counts every attempt to construct a worker, including those that throw. If the first attempt
    // fails, the next worker has number 2.
    std::atomic<int> made = 0;
    std::atomic<int> alive = 0;
    std::atomic<bool> brokenFactory = false;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Texts m_notes;
    std::set<std::string> m_released;
};

// Points into the running test's fixture. Workers are made by a factory and get no arguments, so
// this is how they find their stage.
inline Stage* stage = nullptr;

/// Its command `run` notes the request's id, takes the steps in the request, and answers with its own number.
class Worker : public QKLOperatorFunctionalPrototype {
public:
    Worker() : m_number(++stage->made)
    {
        if (stage->brokenFactory)
            throw std::runtime_error("out of order");
        m_commands = {{"run", &Worker::run}, {"other", &Worker::run}};
        // Comes after the throw on purpose: no destructor runs for an object whose constructor
        // threw, so counting it earlier would leave `alive` too high for good.
        ++stage->alive;
    }
    ~Worker() override { --stage->alive; }

    void cancel(const std::string& id, const std::string&) override { stage->note("cancel " + id); }
    void disconnectClient(const std::string& source, const std::string&) override { stage->note("gone " + source); }

private:
    void run(QKLMessageIterator* request, QKLMessageIterator* reply)
    {
        const std::string id(request->getMessage()->id());
        // With `ask`, a nonzero result from reportTimeout ends the command before the id is noted,
        // and the reply gets no fields.
        if (const auto seconds = request->intValue("ask"); seconds && reportTimeout(request, *seconds) != 0)
            return;

        // Noted before the first step, so that a test can see that a worker has begun even though
        // `<hold/>` then blocks it. occupy() depends on this order.
        stage->note(id);
        for (const QKLMessageIterator step : request->children())
            take(step, id);
        reply->setInt(m_number, "instance");
        reply->setInt(request->getMessage()->priority(), "priority");
        reply->setInt(request->getMessage()->timeoutLimit().value_or(0), "limit");
        // Tells which configuration the worker sees: configure() writes the mark, "first" unless
        // the test passes another.
        if (const QKLMessage* configuration = getConfigurationMessage())
            reply->setString(valueAt(*configuration, "/data/mark"), "mark");
    }

    void take(const QKLMessageIterator& step, const std::string& id)
    {
        // Steps with other names are passed over, so a request may carry mere padding. A `<post>`
        // must have text, because its value is dereferenced unchecked.
        if (step.name() == "hold")
            stage->hold(id);
        else if (step.name() == "throw")
            getEventLoop()->invoke([] { throw std::runtime_error("it broke"); });
        else if (step.name() == "stop")
            tellLoopToStop();
        else if (step.name() == "later")
            asyncCommand();
        else if (step.name() == "post")
            post(fromXml(std::string(*step.value())).release(), step.intValue("write").value_or(Write::Default));
        else if (step.name() == "receive")
            stage->note("received " + std::string(QKLMessageHolder(getAccesser()->receive())->id()));
    }

    const int m_number;
};

/// The step that makes a worker post a packet.
inline std::string posting(const std::string& packet, const std::string& how = "")
{
    // CDATA keeps the packet as the text of the step instead of child elements, so the packet must
    // not contain "]]>" itself. `how` follows as real elements, where take() looks for `<write>`.
    return "<post><![CDATA[" + packet + "]]>" + how + "</post>";
}

/// Stands in for the director, and writes down all that its accesser tells it.
class Owner : public QKLOperatorPrototype, public QKLDisconnectBroadcaster {
public:
    using Event = std::pair<std::string, RequestEvent>;

    Owner() : QKLOperatorPrototype("owner") {}

    void handleIncoming(QKLMessage* message, const Ref<QKLAccesserPrototype>& from) override
    {
        // A reposted message goes straight back to the accesser it came from and never shows up in
        // `received`.
        if (hasFlag(*message, Flag::Reposted))
            from->send(message);
        else
            received.emplace_back(message);
    }
    void notify(QKLMessage* message, RequestEvent event, const std::string&) override
    {
        // Runs before the event is recorded, so the callback does not find the current event in
        // `events`.
        if (onEvent)
            onEvent(*message, event);
        events.emplace_back(message->id(), event);
    }
    void disconnect(const Ref<QKLAccesserPrototype>&) override { ++ends; }
    void broadcastDisconnect(const Ref<QKLAccesserPrototype>&, const std::string& name, const std::string& index,
                             const std::string&, const std::string&, const std::string&) override
    {
        broadcasts.push_back(name + "/" + index);
    }

    std::vector<QKLMessageHolder> received;
    std::vector<Event> events;
    Texts broadcasts;
    int ends = 0;
    std::function<void(const QKLMessage&, RequestEvent)> onEvent;
};

using Events = std::vector<Owner::Event>;

class AccesserFixture : public testing::Test {
protected:
    AccesserFixture()
    {
        stage = &m_stage;
        owner->setEventLoop(loop, false);
    }

    /// Every test also shows that the accesser ends, once, from whatever state it was left in.
    void TearDown() override
    {
        // Must come first: a worker still blocked in a hold could not finish, and the waits below
        // would run out.
        stage->release("*");
        // The callback may refer to locals of the test body, which are gone by now.
        owner->onEvent = nullptr;
        if (accesser) {
            accesser->terminate(nullptr, nullptr);
            EXPECT_TRUE(loop.runUntil([&] { return owner->ends > 0; }));
            // The wait above stops at the first disconnect. Settling gives a second one the chance
            // to arrive and fail the count.
            loop.settle();
            EXPECT_EQ(owner->ends, 1);
        }
        accesser = nullptr;
        EXPECT_TRUE(waitForOperatorThreads(30s));
        loop.settle();
        EXPECT_EQ(stage->alive, 0);
    }

    template <int Pooled>
    void start(const std::string& settings)
    {
        start(makeRef<QKLOperatorFactory<Worker, int, 10, 20, 4, Pooled>>("worker"), settings);
    }
    void start(const Ref<QKLOpFactory>& factory, const std::string& settings)
    {
        configure(settings);
        accesser = factory->newAccesser(owner);
        // A failed ASSERT leaves only this function; the test body that called start() goes on.
        ASSERT_TRUE(accesser->init());
    }
    void configure(const std::string& settings, const std::string& mark = "first")
    {
        const auto configuration = fromXml("<packet><data><system><configuration/></system><mark>" + mark +
                                           "</mark><worker><configuration><custom>" + settings +
                                           "</custom></configuration></worker></data></packet>");
        owner->setConfiguration(configuration.get());
    }

    // `header` is put among the attributes of the packet, for example "priority='-2000'", and
    // `steps` becomes the content of `<run>`.
    static QKLMessageHolder request(const std::string& id, const std::string& steps = "",
                                    const std::string& header = "")
    {
        return fromXml("<packet id='" + id + "' flags='2' " + header +
                       "><origin>client</origin><target>worker</target><data><worker><run>" + steps +
                       "</run></worker></data></packet>");
    }
    bool send(const std::string& id, const std::string& steps = "", const std::string& header = "")
    {
        return accesser->send(request(id, steps, header).release());
    }
    int cancel(const std::string& id, const std::string& source = "client", bool anySource = false)
    {
        const auto message = makeRequest(source, "");
        addSystemCommand(*message, Tag::Cancel).append(Tag::MessageID, id);
        return accesser->cancel(id, source, message.get(), anySource);
    }

    /// Waits until a worker has noted `line`, and the loop has seen all that came before.
    void awaitNote(const std::string& line)
    {
        // A line noted earlier counts too, so reusing an id proves nothing about a new run.
        EXPECT_TRUE(loop.runUntil([&] { return std::ranges::count(stage->notes(), line) != 0; })) << line;
        loop.settle();
    }
    /// Sends a request and waits until a worker is stuck in it.
    void occupy(const std::string& id, const std::string& header = "")
    {
        send(id, "<hold/>", header);
        awaitNote(id);
    }
    void awaitEvent(const std::string& id, RequestEvent event)
    {
        EXPECT_TRUE(loop.runUntil([&] { return std::ranges::count(owner->events, Owner::Event(id, event)) != 0; }))
            << id << " has no event " << static_cast<int>(event) << " in " << testing::PrintToString(owner->events);
    }
    /// Waits for a message of that id, and takes it.
    QKLMessageHolder awaitMessage(const std::string& id)
    {
        // Searched anew after the wait, since messages that arrive while the loop runs can move
        // the vector's elements. Of several messages with the same id, the oldest is taken and the
        // others stay for later calls.
        const auto find = [&] { return std::ranges::find(owner->received, id, &QKLMessage::id); };
        if (!loop.runUntil([&] { return find() != owner->received.end(); }))
            throw std::runtime_error("no message " + id);
        const auto found = find();
        QKLMessageHolder message = std::move(*found);
        owner->received.erase(found);
        return message;
    }
    /// One field of the answer to a request.
    std::string answer(const std::string& id, const std::string& field = "instance")
    {
        return valueAt(*awaitMessage(id), "/data/worker/" + field);
    }

    QKLMessageHolder report() const
    {
        QKLMessageHolder message = makePacket();
        QKLMessageIterator root = message->root();
        accesser->getState(&root);
        return message;
    }
    double state(const std::string& name) const { return std::stod(valueAt(*report(), "/state/" + name)); }

private:
    // Declared first and so destroyed last, after the accesser, the owner and the loop.
    Stage m_stage;

protected:
    TestRoot root;
    TestLoop loop;
    const Ref<Owner> owner = makeRef<Owner>();
    Ref<QKLAccesserPrototype> accesser;
};

}  // namespace QKL::Test
