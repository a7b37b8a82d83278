// How an accesser starts an instance: on a thread of its own, or on the owner's loop.
#include "QKLCommon/QKLAssert.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLControl/accessers/QKLAccesser.h"
#include "QKLControl/accessers/QKLFakedTransport.h"
#include "QKLControl/accessers/QKLOperatorThread.h"
#include "QKLControl/accessers/QKLTransport.h"
#include "QKLMessage/QKLPackets.h"

#include <cerrno>

namespace QKL {

namespace {

/// An instance is handed a request once it has taken the one before. What it has not taken stays in the queue, under
/// the queue's limit, and is not held twice: in the pipe, and as the copy of a running request.
constexpr std::size_t INSTANCE_BACKLOG = 1;

}  // namespace

void QKLAccesserPrototype::setUseFakedTransport(bool use)
{
    m_startsOnOwnLoop = use;
}

bool QKLAccesserPrototype::getUseFakedTransport() const
{
    return m_startsOnOwnLoop;
}

QKLAccesserPrototype::Transport QKLAccesserPrototype::opStart()
{
    QKL_ASSERT(m_factory);
    return m_startsOnOwnLoop ? startFakedTransport() : startPipedTransport();
}

void QKLAccesserPrototype::answerUnstartable(QKLMessageHolder request)
{
    m_operator->notify(request.get(), RequestEvent::Lost, getID());
}

bool QKLAccesserPrototype::isShortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EAGAIN;
}

QKLAccesserPrototype::Transport QKLAccesserPrototype::startPipedTransport()
{
    QKLHandlePtr ownEnd;
    auto arguments = std::make_unique<OpProcArgs>();
    if (QKLIOPipePrototype::createThreadPipes(ownEnd, arguments->pipe, INSTANCE_BACKLOG) != 0)
        return nullptr;

    arguments->libraryGuard = m_libraryGuard;
    arguments->factory = m_factory;
    arguments->starterLoop = eventLoop();
    if (const QKLMessage* configuration = m_operator->getConfigurationMessage())
        arguments->configuration = copyOf(*configuration);

    const auto thread = startOperatorThread(std::move(arguments));
    if (!thread) {
        const int error = GetLastError();
        QKL_LOG(Error, "Can't start operator thread [%s]: %s", getID(), formatWin32Error(error));
        return nullptr;
    }
    Transport transport = createTransport(ownEnd, ownEnd, *thread);
    // An instance of ours serves one request at a time, so its answers may wait for their reader; a link into
    // another environment, which makes a transport of its own, is shared by many.
    if (QKLTransportBase* made = transport.get(); made && typeid(*made) == typeid(QKLTransportPrototype))
        static_cast<QKLTransportPrototype*>(made)->waitForReaders(QKLFeed::Waits::ForAnswers);
    return transport;
}

QKLAccesserPrototype::Transport QKLAccesserPrototype::startFakedTransport()
{
    Ref<QKLOperatorPrototype> instance;
    const bool made = survive(getID(), [&] {
        instance = makeInstance(*m_factory);
        QKL_LOG(Info, "New Operator Started [%s]", instance->getID());
        instance->setEventLoop(eventLoop(), false);
        instance->setConfiguration(m_operator->getConfigurationMessage());
        instance->reconfigure();
    });
    if (!made)
        return nullptr;

    // The ends are linked first, so that an instance which closes while it starts is heard.
    const auto farEnd = makeRef<QKLFakedTransport>(instance);
    const auto ownEnd = makeRef<QKLFakedTransport>(Ref<QKLAccesserPrototype>(this));
    ownEnd->linkTo(farEnd);
    ownEnd->waitForReaders();  // such as the connection of a link, whose peer may stop reading

    const Ref<QKLAccesserPrototype> wayBack = farEnd->getAccesser();
    wayBack->setID(instance->getID());
    wayBack->setLibraryGuard(m_libraryGuard);
    const bool started = survive(getID(), [&] {
        instance->initAccesser(wayBack);
        instance->initAll();
    });
    if (started)
        return ownEnd;

    ownEnd->terminate();
    ownEnd->disconnect();
    return nullptr;
}

QKLAccesserPrototype::Transport QKLAccesserPrototype::createTransport(const QKLHandlePtr& read,
                                                                      const QKLHandlePtr& write, int id)
{
    return openTransport(makeRef<QKLTransportPrototype>(nullptr, id), read, write);
}

QKLAccesserPrototype::Transport QKLAccesserPrototype::openTransport(const Ref<QKLTransportPrototype>& transport,
                                                                    const QKLHandlePtr& read, const QKLHandlePtr& write)
{
    transport->attach(read, write);
    if (transport->initialize(eventLoop()) != 0 || transport->accept() != 0) {
        QKL_LOG(Error, "[%s] Can't open transport %d: %s", QKL_FUNCTION, transport->id(), getErrorMessage());
        return nullptr;
    }

    // Not before now: a constructor comes here too, and a reference that it took and dropped would be the last.
    transport->setAccesser(this);
    return transport;
}

}  // namespace QKL
