#include "QKLControl/connections/QKLOperatorConnectionSync.h"

#include "QKLCommon/QKLLog.h"
#include "QKLMessage/QKLPacketScanner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace QKL {

/// What the two threads share. The reader takes bytes from the socket only while it holds the mutex, so a pause
/// is in force as soon as it has been asked for.
class QKLOperatorConnectionSyncPrototype::Reader : public std::enable_shared_from_this<Reader> {
public:
    explicit Reader(QKLOperatorConnectionSyncPrototype* connection)
        : m_connection(connection), m_stopSignal(eventfd(0, EFD_CLOEXEC))
    {
        if (!m_stopSignal.isValid())
            throw std::system_error(errno, std::generic_category(), "eventfd");
    }

    void start(const Ref<QKLEventLoopPrototype>& loop, const QKLHandlePtr& socket)
    {
        const std::lock_guard lock(m_mutex);
        m_loop = loop;
        m_socket = socket;
        m_changed.notify_one();
    }

    int toggle()
    {
        const std::lock_guard lock(m_mutex);
        m_paused = !m_paused;
        m_changed.notify_one();
        return m_ended ? -1 : 0;
    }

    bool isPaused()
    {
        const std::lock_guard lock(m_mutex);
        return m_paused;
    }

    void setRawReader(const Ref<QKLTaskHandlerPrototype>& handler)
    {
        m_rawReader = handler;
        const std::lock_guard lock(m_mutex);
        m_raw = handler != nullptr;
    }

    void stop()
    {
        m_connection = nullptr;
        m_rawReader.reset();
        const std::lock_guard lock(m_mutex);
        m_ended = true;
        m_changed.notify_one();
        eventfd_write(m_stopSignal.getHandle(), 1);
    }

    int run()
    {
        std::unique_lock lock(m_mutex);
        bool readable = false;
        int result = 0;
        while (result == 0) {
            m_changed.wait(lock, [this] { return m_ended || (m_loop && !m_paused && !m_delivering); });
            if (m_ended)
                break;
            result = readable ? readSome() : awaitBytes(lock);
            readable = !readable;
        }
        if (result != 0)
            m_loop->invoke([self = shared_from_this()] { self->closeConnection(); });
        m_ended = true;
        m_socket.reset();
        m_loop.reset();
        return result;
    }

private:
    static constexpr std::size_t CHUNK_SIZE = 64 << 10;

    int awaitBytes(std::unique_lock<std::mutex>& lock)
    {
        if (!m_socket)
            return -1;
        pollfd watched[] = {{m_socket->getHandle(), POLLIN, 0}, {m_stopSignal.getHandle(), POLLIN, 0}};
        lock.unlock();
        const bool failed = poll(watched, std::size(watched), -1) < 0 && errno != EINTR;
        lock.lock();
        return failed ? -1 : 0;
    }

    /// Looks before it takes, since what follows a packet may be raw bytes for somebody else.
    int readSome()
    {
        char chunk[CHUNK_SIZE];
        const ssize_t seen = recv(m_socket->getHandle(), chunk, sizeof chunk, MSG_PEEK | MSG_DONTWAIT);
        if (seen <= 0)
            return seen < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : -1;
        if (m_raw) {
            m_delivering = true;
            m_loop->invoke([self = shared_from_this(), socket = m_socket] { self->deliverRaw(*socket); });
            return 0;
        }

        const std::size_t before = m_bytes.size();
        m_bytes.append(chunk, seen);
        const auto state = m_scanner.scan(m_bytes, MAX_PACKET_SIZE);
        const bool complete = state == QKLPacketScanner::Result::Complete;
        if (!complete && state != QKLPacketScanner::Result::Incomplete)
            return -1;

        const ssize_t wanted = complete ? static_cast<ssize_t>(m_scanner.length() - before) : seen;
        if (recv(m_socket->getHandle(), chunk, wanted, MSG_DONTWAIT) != wanted)
            return -1;
        return complete ? handOver() : 0;
    }

    int handOver()
    {
        const auto packet =
            std::make_shared<QKLMessageHolder>(QKLMsgFactory::createNew(m_bytes.data(), m_scanner.length()));
        auto bytes = std::exchange(m_bytes, {}).substr(0, m_scanner.length());
        m_scanner.reset();
        if (!*packet)
            return -1;
        m_delivering = true;
        m_loop->invoke(
            [self = shared_from_this(), packet, bytes = std::move(bytes)] { self->deliver(*packet, bytes); });
        return 0;
    }

    void deliver(QKLMessageHolder& packet, std::string_view bytes)
    {
        if (const Ref<QKLOperatorConnectionSyncPrototype> connection = m_connection) {
            connection->pipeReadNotifier(bytes.data(), bytes.size());
            connection->send(packet.release());
        }
        resume();
    }

    /// Takes from the socket only what the raw reader has used.
    void deliverRaw(const QKLHandle& socket)
    {
        char chunk[CHUNK_SIZE];
        const ssize_t seen = recv(socket.getHandle(), chunk, sizeof chunk, MSG_PEEK | MSG_DONTWAIT);
        const Ref<QKLOperatorConnectionSyncPrototype> connection = m_connection;
        if (const auto handler = m_rawReader; handler && seen > 0) {
            std::size_t used = 0;
            if (handler->readFinished(chunk, seen, used))
                setRawReader(nullptr);
            connection->pipeReadNotifier(chunk, used);
            recv(socket.getHandle(), chunk, used, MSG_DONTWAIT);
        }
        resume();
    }

    void resume()
    {
        const std::lock_guard lock(m_mutex);
        m_delivering = false;
        m_changed.notify_one();
    }

    void closeConnection()
    {
        if (const Ref<QKLOperatorConnectionPrototype> connection = m_connection)
            connection->close();
    }

    // Only for the loop's thread.
    QKLOperatorConnectionSyncPrototype* m_connection;
    Ref<QKLTaskHandlerPrototype> m_rawReader;

    QKLHandle m_stopSignal;
    QKLPacketScanner m_scanner;
    std::string m_bytes;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    Ref<QKLEventLoopPrototype> m_loop;  ///< null until reading starts
    QKLHandlePtr m_socket;
    bool m_delivering = false;
    bool m_paused = false;
    bool m_raw = false;
    bool m_ended = false;
};

QKLOperatorConnectionSyncPrototype::QKLOperatorConnectionSyncPrototype(const std::string& id,
                                                                       const Ref<QKLEventLoopPipePrototype>& pipe,
                                                                       int messageMode, const std::string& session)
    : QKLOperatorConnectionPrototype(id, pipe, messageMode, session),
      m_reader(std::make_shared<Reader>(this)),
      m_thread([this, id] {
          QKL_LOG(Info, "New OperatorConnectionSync Started [%s]", id);
          const int code = readProc();
          QKL_LOG(Info, "OperatorConnectionSync [%s] gracefully finished with code %d", id, code);
      })
{
}

QKLOperatorConnectionSyncPrototype::~QKLOperatorConnectionSyncPrototype()
{
    stopReader();
}

void QKLOperatorConnectionSyncPrototype::init()
{
    QKLOperatorConnectionPrototype::init();
    m_pipe->stopReading();
    m_reader->start(getEventLoop(), m_pipe->getReadHandle());
}

int QKLOperatorConnectionSyncPrototype::readProc()
{
    return m_reader->run();
}

int QKLOperatorConnectionSyncPrototype::stopPacketMode()
{
    return toggleReader();
}

int QKLOperatorConnectionSyncPrototype::startPacketMode()
{
    return toggleReader();
}

int QKLOperatorConnectionSyncPrototype::toggleReader()
{
    const int result = m_reader->toggle();
    m_pipe->holdPackets(m_reader->isPaused());
    return result;
}

int QKLOperatorConnectionSyncPrototype::startRawRead(const Ref<QKLTaskHandlerPrototype>& handler)
{
    m_reader->setRawReader(handler);
    return 0;
}

int QKLOperatorConnectionSyncPrototype::close()
{
    stopReader();
    return QKLOperatorConnectionPrototype::close();
}

void QKLOperatorConnectionSyncPrototype::disconnect(const Ref<QKLAccesserPrototype>& accesser)
{
    stopReader();
    QKLOperatorConnectionPrototype::disconnect(accesser);
}

void QKLOperatorConnectionSyncPrototype::stopReader()
{
    if (!m_thread.joinable())
        return;
    m_reader->stop();
    m_thread.join();
}

}  // namespace QKL
