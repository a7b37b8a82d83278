// What the message library adds to one hop of a small request (parse, two clones, serialize), beside what the hop
// costs anyway (the same bytes through a socket pair). The two take turns, so a busy machine slows both alike.
#include "QKLCommon/QKLAssert.h"
#include "QKLCore/QKLGUID.h"
#include "QKLCore/QKLHandle.h"
#include "QKLMessage/QKLPackets.h"
#include "Statistics.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

using namespace QKL;
using namespace QKL::Bench;

namespace {

constexpr int ROUNDS = 201;
constexpr int CALLS_PER_ROUND = 1000;

std::string smallRequest()
{
    const std::string agent = QKLGUID::generate().toString();
    const QKLMessageHolder request = makeRequest("qkclient1-" + agent, "sample");
    request->root().append(Tag::SecurityToken, "user=ann;rights=8,112;agent=" + agent);
    request->body().append("sample/echo/text", "hello");

    std::string packet;
    request->serialize(packet);
    return packet;
}

template <class Work>
double nanosecondsPerCall(const Work& work)
{
    const auto start = Clock::now();
    for (int call = 0; call < CALLS_PER_ROUND; ++call)
        work();
    return secondsSince(start) * 1e9 / CALLS_PER_ROUND;
}

}  // namespace

int main()
{
    const std::string packet = smallRequest();
    std::string output;
    const auto throughLibrary = [&] {
        const QKLMessageHolder parsed(QKLMsgFactory::createNew(packet.data(), packet.size()));
        const QKLMessageHolder routed = copyOf(*parsed);
        const QKLMessageHolder remembered = copyOf(*routed);
        output.clear();
        remembered->serialize(output);
    };

    int ends[2];
    QKL_ASSERT(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    const QKLHandle sender(ends[0]), receiver(ends[1]);
    std::string received(packet.size(), '\0');
    const auto throughSocket = [&] {
        QKL_ASSERT(write(sender.getHandle(), packet.data(), packet.size()) == std::ssize(packet));
        QKL_ASSERT(read(receiver.getHandle(), received.data(), received.size()) == std::ssize(packet));
    };

    std::vector<double> library, socket;
    for (int round = 0; round < ROUNDS; ++round) {
        library.push_back(nanosecondsPerCall(throughLibrary));
        socket.push_back(nanosecondsPerCall(throughSocket));
    }
    QKL_ASSERT(output == packet && received == packet);

    std::printf("A request of %zu bytes, medians of %d rounds\n", packet.size(), ROUNDS);
    std::printf("  parse, two clones, serialize   %6.0f ns\n", median(library));
    std::printf("  write and read a socket pair   %6.0f ns\n", median(socket));
    std::printf("  ratio                          %6.2f\n", median(library) / median(socket));
}
