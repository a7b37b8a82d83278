#include "QKLConnection/QKLPipeProxy.h"

#include "QKLConnection/QKLPipeDriver.h"

#include <cerrno>

namespace QKL {

QKLPipeProxyPrototype::~QKLPipeProxyPrototype()
{
    stop();
}

int QKLPipeProxyPrototype::start(const Ref<QKLEventLoopPipePrototype>& first,
                                 const Ref<QKLEventLoopPipePrototype>& second)
{
    if (m_first)
        return failWith(EBUSY);
    if (QKLPipeDriver::startRelay(*first->m_driver, *second->m_driver) != 0)
        return -1;
    m_first = first;
    m_second = second;
    return 0;
}

void QKLPipeProxyPrototype::stop()
{
    const auto first = std::exchange(m_first, nullptr);
    const auto second = std::exchange(m_second, nullptr);
    if (first)
        QKLPipeDriver::stopRelay(*first->m_driver, *second->m_driver);
}

// The drivers' share of the work

int QKLPipeDriver::startRelay(QKLPipeDriver& first, QKLPipeDriver& second)
{
    for (const QKLPipeDriver* driver : {&first, &second}) {
        if (!driver->m_watches)
            return failWith(ENOTCONN);
        if (driver->m_rawReader || driver->holdsPackets() || &first == &second)
            return failWith(EBUSY);
    }
    first.m_relay = std::make_unique<Relay>(Relay{&second, true});
    second.m_relay = std::make_unique<Relay>(Relay{&first, false});
    for (QKLPipeDriver* driver : {&first, &second}) {
        driver->m_oversize = false;
        driver->m_stream.reconsider();
        driver->schedule();
    }
    return 0;
}

void QKLPipeDriver::stopRelay(QKLPipeDriver& first, QKLPipeDriver& second)
{
    if (second.m_relay->partner && second.m_pipe.channel()->isEstablished()) {
        second.m_stream.receiveAll();
        second.relayInput();
    }
    first.m_relay.reset();
    second.m_relay.reset();
    for (QKLPipeDriver* driver : {&first, &second}) {
        driver->m_stream.reconsider();
        driver->collectPosted();
        driver->catchUp();
    }
}

void QKLPipeDriver::relayInput()
{
    m_stream.takeRaw([partner = m_relay->partner](std::string_view bytes) {
        partner->m_stream.put(bytes);
        partner->scheduleFlush();
        return bytes.size();
    });
}

void QKLPipeDriver::leavePartner()
{
    QKLPipeDriver* partner = m_relay ? std::exchange(m_relay->partner, nullptr) : nullptr;
    if (!partner)
        return;
    partner->m_relay->partner = nullptr;
    if (m_relay->endsPartner)
        partner->m_stream.dropInput(0);
    partner->scheduleFlush();
}

}  // namespace QKL
