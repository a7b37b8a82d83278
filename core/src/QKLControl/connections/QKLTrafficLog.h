#pragma once

#include "QKLConnection/QKLByteQueue.h"
#include "QKLCore/QKLConnectivityInfo.h"
#include "QKLMessage/QKLPacketScanner.h"

#include <cstdio>
#include <memory>
#include <optional>

namespace QKL {

/// A file in the agent's log folder with all that one connection reads and writes.
///
/// A raw log holds the bytes as they crossed, but for the packets with credentials: those it holds in their own wire
/// form with the credentials masked, as a text log shows them. So it holds a packet's bytes only once the packet is
/// whole. A text log holds only whole packets, with their secrets masked: of any other bytes nobody can say that they
/// are not part of a login, so they are only counted.
///
/// Packets and other bytes, such as a file's, may share one read or write, so a packet is looked for wherever one may
/// begin. Bytes that looked like a packet but could not be read may have hidden the start of one: from there to the
/// next packet that can be read, a raw log too only counts what crosses.
class QKLTrafficLog {
public:
    enum class Direction { In, Out };

    /// A new file, named after `prefix`, the peer and the time; null when none can be made.
    static std::unique_ptr<QKLTrafficLog> open(std::string_view prefix, const std::optional<QKLConnectivityInfo>& peer,
                                               std::string_view connectionID, bool text);

    /// Records one read or one write of the pipe.
    void logMsgIntoBuffer(std::string_view chunk, Direction direction);

private:
    /// The packet of which only a part has come by so far.
    struct Assembly {
        QKLByteQueue bytes;
        QKLPacketScanner scanner;
        /// Whether the log has seen where a packet began. Before that the bytes may be the end of one that it has not
        /// seen, such as a login, so they are only counted.
        bool inStep = false;
    };
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    QKLTrafficLog(std::FILE* file, bool text) : m_logFile(file), m_textLog(text) {}

    /// What the log holds of the chunk and the bytes before it that it has kept back.
    std::string recordOf(std::string_view chunk, Assembly& assembly) const;
    void write(std::string_view header, std::string_view content);

    const std::unique_ptr<std::FILE, Closer> m_logFile;
    const bool m_textLog;
    Assembly m_in;
    Assembly m_out;
};

}  // namespace QKL
