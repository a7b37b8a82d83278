// stream_peer SOCKET COUNT FIRST SECOND
// stream_peer SOCKET COUNT gone
//
// The peer of a raw stream. It echoes in capitals up to a full stop, then writes COUNT last bytes and, without
// waiting for anybody to read them, the status {FIRST, SECOND}. It ends once the agent has hung up on it, which the
// agent does as it takes the status: by then the client's connection is past the stream. Told "gone", it exits
// behind the last bytes instead, with no status.
#include "QKLConnection/QKLNamedPipe.h"

#include <cctype>
#include <iostream>
#include <string_view>

int main(int argc, char** argv)
{
    using namespace QKL;
    if (argc != 5)
        return 2;
    const auto connection = makeRef<QKLNamedPipePrototype>();
    const QKLConnectivityInfo address(QKLNamedPipePrototype::getClassName(), argv[1]);
    if (connection->connect(&address) != 0)
        return 3;
    std::cout << "connected" << std::endl;

    const auto socket = makeRef<QKLStreamPipePrototype>();
    socket->attach(connection->getReadHandle(), connection->getWriteHandle());
    QKLHandlePtr in, out;
    if (socket->receiveHandles(in, out) != 0)
        return 4;
    const auto stream = makeRef<QKLIOPipePrototype>();
    stream->attach(in, out);

    for (char byte = 0; byte != '.';) {
        if (stream->read(&byte, 1) != 1)
            return 5;
        const char capital = static_cast<char>(std::toupper(byte));
        stream->write(&capital, 1);
    }

    const std::string last(std::stoul(argv[2]), 'z');
    if (stream->write(last.data(), last.size()) != 0)
        return 6;
    if (std::string_view(argv[3]) == "gone")
        return 0;
    const std::int32_t status[] = {std::stoi(argv[3]), std::stoi(argv[4])};
    if (socket->write(reinterpret_cast<const char*>(status), sizeof status) != 0)
        return 7;
    char none = 0;
    return socket->read(&none, 1) == 0 ? 0 : 8;
}
