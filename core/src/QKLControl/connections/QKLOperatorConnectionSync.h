#pragma once

#include "QKLControl/connections/QKLOperatorConnection.h"

#include <memory>
#include <thread>

namespace QKL {

/// A connection that reads its pipe, a local socket, with a thread of its own. That thread only reads: it hands
/// each packet to `send` on the loop's thread, and reads the next when that has returned. So a derived class
/// needs no lock. Its `initInternal` starts the pipe, which the loop goes on writing.
class QKLOperatorConnectionSyncPrototype : public QKLOperatorConnectionPrototype {
public:
    QKLOperatorConnectionSyncPrototype(const std::string& id, const Ref<QKLEventLoopPipePrototype>& pipe,
                                       int messageMode, const std::string& session);
    /// Waits for the reader to end.
    ~QKLOperatorConnectionSyncPrototype() override;

    /// Nothing is read before this.
    void init() override;
    void disconnect(const Ref<QKLAccesserPrototype>& accesser) override;
    int close() override;

    /// Both do the same: pause the reader, or resume it when it is paused. A paused reader has taken no byte past
    /// the packet that it was reading, and no packet is written meanwhile. 0, or -1 when the reader has ended.
    int stopPacketMode() override;
    int startPacketMode() override;
    int startRawRead(const Ref<QKLTaskHandlerPrototype>& handler) override;

    /// What the reader thread runs: 0 when the connection stopped it, -1 when the pipe failed or ended.
    int readProc();

private:
    class Reader;

    int toggleReader();
    void stopReader();

    const std::shared_ptr<Reader> m_reader;
    std::thread m_thread;
};

}  // namespace QKL
