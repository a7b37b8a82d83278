#include "QKLControl/accessers/QKLOperatorThread.h"

#include "QKLCommon/QKLClock.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLCommon/QKLLog.h"
#include "QKLControl/accessers/QKLAccesserOnce.h"
#include "QKLControl/accessers/QKLTransport.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace QKL {

namespace {

constexpr std::size_t STACK_SIZE = 512 << 10;
constexpr std::size_t MAX_THREAD_NAME = 15;

/// Counts the operator threads, which nobody joins.
class Census {
public:
    /// Never destroyed: a thread may outlast `main`.
    static Census& get()
    {
        static auto& census = *new Census;
        return census;
    }

    /// The new thread's number.
    int enter()
    {
        const std::lock_guard lock(m_mutex);
        ++m_running;
        return static_cast<int>(++m_started);
    }

    void leave()
    {
        const std::lock_guard lock(m_mutex);
        if (--m_running == 0)
            m_noneLeft.notify_all();
    }

    bool waitForNone(std::chrono::milliseconds patience)
    {
        std::unique_lock lock(m_mutex);
        return m_noneLeft.wait_for(lock, patience, [this] { return m_running == 0; });
    }

private:
    // Operators expect a seeded generator, and here all threads share one.
    Census() { std::srand(GetTickCount()); }

    std::mutex m_mutex;
    std::condition_variable m_noneLeft;
    unsigned m_running = 0;
    unsigned m_started = 0;
};

void runThread(OpProcArgs& arguments)
{
    Ref<QKLOperatorPrototype> instance;
    if (!survive(arguments.factory->getID(), [&] { instance = makeInstance(*arguments.factory); }))
        return;

    const std::string name = instance->getID();
    pthread_setname_np(pthread_self(), name.substr(0, MAX_THREAD_NAME).c_str());
    QKL_LOG(Info, "New Operator Thread Started [%s]", name);
    const bool graceful = runInstance(instance, arguments.pipe, arguments.pipe, [&] {
        instance->setConfiguration(arguments.configuration.get());
        arguments.configuration.reset();
        instance->reconfigure();
    });
    if (graceful)
        QKL_LOG(Info, "Operator Thread gracefully finishing [%s]", name);
}

/// What ending operator threads have let go of, until their starters' threads drop it.
class Handover {
public:
    /// Never destroyed, as its holds are not: a thread may outlast `main`.
    static Handover& get()
    {
        static auto& handover = *new Handover;
        return handover;
    }

    void give(std::unique_ptr<OpProcArgs> holds)
    {
        const std::lock_guard lock(m_mutex);
        // Asked under the lock: once they are listed, that loop may drop them, and with them its last holder.
        holds->starterLoop->invoke([] { dropHandedOverHolds(); });
        m_holds.push_back(std::move(holds));
    }

    std::vector<std::unique_ptr<OpProcArgs>> takeThisThreads()
    {
        const std::lock_guard lock(m_mutex);
        const auto others = std::partition(m_holds.begin(), m_holds.end(),
                                           [](const auto& holds) { return holds->starterLoop->isLoopThread(); });
        std::vector<std::unique_ptr<OpProcArgs>> taken(std::move_iterator(m_holds.begin()), std::move_iterator(others));
        m_holds.erase(m_holds.begin(), others);
        return taken;
    }

private:
    Handover() = default;

    std::mutex m_mutex;
    std::vector<std::unique_ptr<OpProcArgs>> m_holds;
};

void* OpProc(void* startBlock)
{
    std::unique_ptr<OpProcArgs> arguments(static_cast<OpProcArgs*>(startBlock));
    runThread(*arguments);
    arguments->pipe.reset();
    // Let go of on the starter's thread, which lists the factories. Were this thread to drop its holds itself,
    // that one could drop another in between, and the last, unmapping the library, would go here.
    Handover::get().give(std::move(arguments));
    Census::get().leave();
    return nullptr;
}

}  // namespace

std::optional<int> startOperatorThread(std::unique_ptr<OpProcArgs> arguments)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, STACK_SIZE);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);

    const int number = Census::get().enter();
    OpProcArgs* startBlock = arguments.release();
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, OpProc, startBlock);
    pthread_attr_destroy(&attributes);
    if (error == 0)
        return number;

    delete startBlock;
    Census::get().leave();
    SetLastError(error);
    return std::nullopt;
}

void dropHandedOverHolds()
{
    // Outside the lock: with the last hold, the library's own destructors run.
    Handover::get().takeThisThreads().clear();
}

bool waitForOperatorThreads(std::chrono::milliseconds patience)
{
    return Census::get().waitForNone(patience);
}

bool runInstance(const Ref<QKLOperatorPrototype>& instance, const QKLHandlePtr& in, const QKLHandlePtr& out,
                 const std::function<void()>& configure)
{
    const std::string name = instance->getID();
    Ref<QKLEventLoopPrototype> loop;
    Ref<QKLAccesserOncePrototype> accesser;
    const bool served = survive(name, [&] {
        loop = makeRef<QKLEventLoopPrototype>();
        instance->setEventLoop(loop);
        configure();

        accesser = makeRef<QKLAccesserOncePrototype>(in, out, instance, Write::Direct);
        if (!accesser->getTransport())
            throw std::runtime_error(getErrorMessage());
        // Requests that the instance passes on to pipes of its own, as the connection of a link into a child
        // environment does, wait with those behind them while the peer does not read.
        if (auto* pipe = dynamic_cast<QKLEventLoopPipePrototype*>(accesser->getTransport().get()))
            pipe->waitForReaders(QKLFeed::Waits::ForRequests);
        accesser->setID(name);
        instance->initAccesser(accesser);
        instance->initAll();
        loop->loop();
    });

    // Unless it was the pipe that stopped the loop, transport, accesser and instance still hold each other.
    if (accesser)
        survive(name, [&] { accesser->disconnect(accesser->getTransport()); });
    if (loop)
        loop->clear();
    instance->setEventLoop(nullptr);
    return served;
}

Ref<QKLOperatorPrototype> makeInstance(QKLOpFactory& factory)
{
    auto instance = factory.newOperator();
    if (!instance)
        throw std::runtime_error("its factory made no instance");
    return instance;
}

bool survive(std::string_view operatorID, const std::function<void()>& work)
{
    try {
        work();
        return true;
    } catch (const std::exception& error) {
        QKL_LOG(Error, "Operator [%s] failed: %s", operatorID, error.what());
    } catch (...) {
        QKL_LOG(Error, "Operator [%s] failed with an unknown exception", operatorID);
    }
    return false;
}

}  // namespace QKL
