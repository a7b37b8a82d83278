#pragma once

#include "QKLCore/QKLDelegate.h"
#include "QKLCore/QKLRefCounter.h"

#include <atomic>
#include <string>

namespace QKL {

class QKLMessageIterator;

/// What a request handler shares with the work that reports to it.
class QKLRequestContextPrototype : public virtual QKLRefCounter {
public:
    // Both are safe on any thread.
    void cancel() { m_cancelled = true; }
    bool isCancelled() const { return m_cancelled; }

private:
    std::atomic<bool> m_cancelled = false;
};

/// The context of work that this process does for a request. A pool that cancels the request gives up the
/// instance but cannot stop its thread, so long work looks at `isCancelled` now and then.
class QKLRequestContextLocalPrototype : public QKLRequestContextPrototype {
public:
    /// Writes the result of the work below a cursor; 0 or -1.
    using MsgWriter = QKLDelegate1FreeThreaded<int, QKLMessageIterator*>;

    /// `taskID` is the id of the request.
    explicit QKLRequestContextLocalPrototype(std::string taskID = {});
    ~QKLRequestContextLocalPrototype() override;

    /// Cancels the living contexts of that request, and of each of its commands. Any thread.
    static void cancelTask(const std::string& id);

    /// Empty when the result is a plain ok.
    const MsgWriter& getMsgWriter() const { return m_writer; }
    void setMsgWriter(MsgWriter writer) { m_writer = std::move(writer); }

private:
    const std::string m_taskID;
    MsgWriter m_writer;
};

}  // namespace QKL
