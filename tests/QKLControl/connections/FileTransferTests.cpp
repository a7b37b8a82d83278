// What a connection makes of file transfers, and above all of the bytes behind a write.
#include "ConnectionFixture.h"
#include "QKLControl/accessers/QKLAccesserCompat.h"

#include <sys/stat.h>
#include <sys/un.h>

namespace QKL::Test {
namespace {

namespace fs = std::filesystem;

/// File content that would be a request if it were read as a packet.
const std::string SMUGGLED = packet("smuggled", ECHO_REQUEST) + '\0';
const std::string SMUGGLED_SIZE = std::to_string(SMUGGLED.size());
const std::string NO_PATH = "Invalid packet: file path is absent.";

std::string transfer(const std::string& command, const std::string& path, const std::string& size = "0",
                     const std::string& offset = "0")
{
    return "<target>file_transfer</target>" +
           element("data", element(command, element("path", path) + element("size", size) + element("offset", offset)));
}

/// Passes everything, as a link to another agent does with requests.
class OpenConnection : public QKLOperatorConnectionPrototype {
public:
    using QKLOperatorConnectionPrototype::QKLOperatorConnectionPrototype;

private:
    void initInternal() override { m_pipe->accept(); }
    int handleIncomingInternal(QKLMessage*) override { return PASS; }
    int arrangePacketHeader(QKLMessage*) override { return PASS; }
};

class FileTransfer : public ConnectionTest {
protected:
    FileTransfer() { QKLAccesserCompatPrototype::m_QKAclientID.set("client7"); }
    ~FileTransfer() override { QKLAccesserCompatPrototype::m_QKAclientID.set(""); }

    std::string uploaded(const std::string& name) const { return root / ("clients/client/uploads/" + name); }
    std::string place(const std::string& name, const std::string& content = "0123456789") const
    {
        return root.write("clients/client/uploads/" + name, content);
    }

    /// Connects a peer to the listening stream socket, and returns it once the client has been told.
    QKLHandlePtr startStream()
    {
        QKLHandlePtr peer(new QKLHandle(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
        sockaddr_un address{AF_UNIX, {}};
        const std::string path = root / "run/stream-client";
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(peer->getHandle(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_TRUE(loop.runUntil([&] { return settle(), !inbox.empty(); }));
        EXPECT_EQ(valueAt(*atClient(), "/data/stream_started/value"), "client");
        return peer;
    }

    /// Sends a request, its raw bytes and one more request in one piece. Only that last one may reach the owner.
    QKLMessageHolder ask(const std::string& request, const std::string& bytes = {})
    {
        write(packet("1", request) + '\0' + bytes + packet("next", ECHO_REQUEST));
        EXPECT_EQ(atOwner()->id(), "next");
        EXPECT_EQ(inbox.size(), 1u);
        return atClient();
    }
};

TEST_F(FileTransfer, WriteOverwritesItsRangeAndIsAnsweredAfterItsLastByte)
{
    logIn("user:ann");
    place("sub/file");
    write(packet("1", transfer("write", "sub//./file", "4", "3")));
    writeBytes("ab");
    EXPECT_TRUE(inbox.empty());
    write("cd" + packet("next", ECHO_REQUEST));
    EXPECT_EQ(valueAt(*atClient(), "/data/write/size"), "4");
    EXPECT_EQ(atOwner()->id(), "next");
    EXPECT_EQ(readFile(uploaded("sub/file")), "012abcd789");

    EXPECT_EQ(valueAt(*ask(transfer("write_block", "empty")), "/data/write_block/size"), "0");
    EXPECT_EQ(readFile(uploaded("empty")), "");
}

TEST_F(FileTransfer, BytesOfAWriteThatFailsAreSkipped)
{
    const struct {
        std::string request, where, code;
    } cases[] = {
        {transfer("write", "../file", SMUGGLED_SIZE), "/data/write", "400"},
        {transfer("write", "file", SMUGGLED_SIZE, "-1"), "/data/write", "400"},
        {transfer("write_block", "no/folder", SMUGGLED_SIZE), "/data/write_block", "405"},
        {transfer("write", "file", SMUGGLED_SIZE, "9223372036854775807"), "/data/write", "407"},
        {"<security_token>role:4</security_token>" + transfer("write", "file", SMUGGLED_SIZE), "/data", "414"},
    };
    logIn("user:ann");
    for (const auto& c : cases)
        EXPECT_EQ(valueAt(*ask(c.request, SMUGGLED), c.where + "/error/code"), c.code) << c.request;

    place("file");
    QKLAccesserCompatPrototype::m_QKAclientID.set("");
    EXPECT_EQ(valueAt(*ask(transfer("write", "file", SMUGGLED_SIZE), SMUGGLED), "/data/write/error/message"), NO_PATH);
    for (const std::string command : {"read", "get_size"})
        EXPECT_EQ(valueAt(*ask(transfer(command, "file", "1")), "/data/" + command + "/error/message"), NO_PATH);
}

TEST_F(FileTransfer, WriteWithoutAUsableSizeEndsTheConnection)
{
    for (const char* size : {"-1", "many", "2147483648"}) {
        logIn("user:ann");
        writeBytes(packet("1", transfer("write", "file", size)) + '\0' + SMUGGLED);
        EXPECT_EQ(valueAt(*atClient(), "/data/write/error/code"), "400") << size;
        EXPECT_TRUE(closed);
        EXPECT_TRUE(owner->received.empty());
    }
}

TEST_F(FileTransfer, BytesOfAParkedWriteWaitForItsVerdict)
{
    for (const std::string command : {"write", "write_block"}) {
        connect(Kind::Local);
        writeBytes(packet("1", transfer(command, command, SMUGGLED_SIZE)) + '\0' + SMUGGLED);
        grant(*atOwner(), makeSession("user:root role:1"));
        EXPECT_EQ(valueAt(*atClient(), "/data/" + command + "/size"), SMUGGLED_SIZE);
        EXPECT_EQ(readFile(uploaded(command)), SMUGGLED);

        const std::string unknown = element("session", QKLSessionID::generate(QKLSessionID::PERMANENT).text());
        write(packet("2", unknown + transfer(command, "refused", SMUGGLED_SIZE)) + '\0' + SMUGGLED +
              packet("next", ECHO_REQUEST));
        answer(*atOwner(), "sessionm", "<sessionm/>");
        EXPECT_EQ(atOwner()->id(), "next");
        expectUnauthorized("2");
    }
}

TEST_F(FileTransfer, NoPathLeavesTheUploadsFolder)
{
    const std::string secret = root.write("etc/secret", "secret");
    const struct {
        std::string path;
        bool malformed;
        bool sized;  ///< no file, but get_size answers its size, as for anything else that is no link
    } cases[] = {{secret, true, false},
                 {"../../../etc/secret", true, false},
                 {"sub/../../x", true, false},
                 {"..\\x", true, false},
                 {"", true, false},
                 {"link", false, false},
                 {"folder/secret", false, false},
                 {"folder/new", false, false},
                 {"fifo", false, true},
                 {"sub", false, true}};
    logIn("user:ann");
    for (const auto& c : cases) {
        place("sub/file");
        std::error_code exists;
        fs::create_symlink(secret, uploaded("link"), exists);
        fs::create_symlink(root / "etc", uploaded("folder"), exists);
        mkfifo(uploaded("fifo").c_str(), PRIVATE_FILE_MODE);

        const std::string sizeError = c.malformed ? "400" : c.sized ? "(missing)" : "409";
        EXPECT_EQ(valueAt(*ask(transfer("get_size", c.path)), "/data/get_size/error/code"), sizeError) << c.path;
        EXPECT_EQ(valueAt(*ask(transfer("read", c.path, "6")), "/data/read/error/code"), c.malformed ? "400" : "405")
            << c.path;
        ask(transfer("write", c.path, "4"), "evil");
        fs::remove(uploaded("link"));
    }
    EXPECT_EQ(readFile(secret), "secret");
    EXPECT_FALSE(fentryExists(root / "etc/new"));
    EXPECT_FALSE(fentryExists(root / "clients/client/x"));
}

TEST_F(FileTransfer, ErrorsSayWhatIsWrong)
{
    logIn("user:ann");
    fs::resize_file(place("largest"), 2147483647);
    fs::resize_file(place("large"), 2147483648);
    struct stat folder {};
    stat(fs::path(place("folder/file")).parent_path().c_str(), &folder);
    const std::string target = "<target>file_transfer</target>";
    const struct {
        std::string request, where, expected;
    } cases[] = {
        {transfer("get_size", "largest"), "get_size/size", "2147483647"},
        {transfer("get_size", "folder"), "get_size/size", std::to_string(folder.st_size)},
        {transfer("get_size", "large"), "get_size/error/message",
         "Error, getting information about file " + uploaded("large") + ": file size exceeds limit."},
        {transfer("read", "none"), "read/error/message",
         "Error, opening file " + uploaded("none") + ": No such file or directory."},
        {target + "<data><read/></data>", "read/error/message", NO_PATH},
        {transfer("read", "large", ""), "read/error/message", "Invalid packet: size is absent."},
        {transfer("read", "large", "1", ""), "read/error/message", "Invalid packet: offset is absent."},
        {transfer("read", "large", "-1"), "read/error/code", "400"},
        {transfer("read_block", "large", "1", "-1"), "read_block/error/code", "400"},
        {transfer("read", "large", "9", "9223372036854775807"), "read/size", "0"},
        {transfer("erase", "large"), "error/message", "Invalid packet: Command is absent."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(valueAt(*ask(c.request), "/data/" + c.where), c.expected) << c.request;
}

TEST_F(FileTransfer, WriteFirstRemovesWhatIsStale)
{
    logIn("user:ann");
    const auto now = fs::file_time_type::clock::now();
    for (const auto& old : {place("old"), place("emptied/deep/old"), place("kept/old"), root.write("etc/old", "")})
        fs::last_write_time(old, now - 61min);
    fs::last_write_time(place("kept/young"), now - 59min);
    fs::create_symlink(root / "etc", uploaded("link"));

    ask(transfer("write", "new"));
    std::set<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(uploaded("")))
        left.insert(entry.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{"kept", "young", "new"}));
    EXPECT_TRUE(fentryExists(root / "etc/old"));
}

TEST_F(FileTransfer, RoutedRequestsMoveNoBytesAndSeeNoFilesWithoutFullAccess)
{
    connect(makeRef<QKLOperatorConnectionFactoryT<OpenConnection>>("client"), makeRef<QKLNamedPipePrototype>());
    place("file");
    const auto route = [&](const std::string& request) { deliver(packet("1", request, "flags='2'")); };
    const std::string onward = "<dst><target>file_transfer</target></dst>";

    for (const auto& request :
         {transfer("read", "file", "5"), transfer("write", "file", "5"), onward + transfer("write_block", "file", "5"),
          "<dst><target>other</target></dst>" + transfer("read", "file", "5"),
          "<security_token>user:bob</security_token>" + transfer("get_size", "file")}) {
        route(request);
        EXPECT_EQ(valueAt(*atOwner(), "/data/error/code"), "414") << request;
        EXPECT_TRUE(inbox.empty());
    }
    route(transfer("get_size", "file"));
    EXPECT_EQ(valueAt(*atOwner(), "/data/get_size/size"), "10");

    route(onward + transfer("get_size", "file"));
    EXPECT_EQ(valueAt(*atClient(), "/data/get_size/path"), "file");
    route(onward + "<data><create_socket/></data>");
    EXPECT_EQ(valueAt(*atClient(), "/data/create_socket/type"), "2");
    EXPECT_TRUE(fentryExists(root / "run/stream-client"));
    EXPECT_TRUE(owner->received.empty());
}

TEST_F(FileTransfer, StreamThatCannotStartIsReportedAndOneBehindAnUploadWaits)
{
    const std::string createSocket = "<target>file_transfer</target><data><create_socket/></data>";
    const std::string switchToRaw = "<target>file_transfer</target><data><switch_to_raw/></data>";
    logIn("user:ann");
    write(packet("early", switchToRaw));
    EXPECT_EQ(atOwner()->id(), "early");

    // Without a peer there is nothing to switch to.
    const std::string socket = root.write("run/stream-client", "in the way");
    EXPECT_EQ(valueAt(*ask("<target>file_transfer</target><data><create_socket><type>1</type></create_socket></data>"),
                      "/data/create_socket/error/code"),
              "404");
    write(packet("late", switchToRaw));
    EXPECT_EQ(atOwner()->id(), "late");
    EXPECT_FALSE(closed);
    fs::remove(socket);
    EXPECT_EQ(valueAt(*ask(createSocket), "/data/create_socket/ok"), "");

    // A peer that comes in the middle of an upload gets the pipe behind its last byte.
    writeBytes(packet("1", transfer("write", "file", "5")) + '\0' + "01");
    const auto peer = makeRef<QKLNamedPipePrototype>();
    const QKLConnectivityInfo address(QKLNamedPipePrototype::getClassName(), socket);
    ASSERT_EQ(peer->connect(&address), 0);
    settle();
    EXPECT_TRUE(inbox.empty());
    writeBytes("234");
    EXPECT_TRUE(loop.runUntil([&] { return settle(), inbox.size() == 2; }));
    EXPECT_EQ(valueAt(*atClient(), "/data/write/size"), "5");
    EXPECT_EQ(valueAt(*atClient(), "/data/stream_started/value"), "client");
    EXPECT_EQ(readFile(uploaded("file")), "01234");
    EXPECT_FALSE(closed);
}

TEST_F(FileTransfer, RelayedStreamKeepsEvenPartsOfEventsFromTheClientButTakesConfigurations)
{
    const std::string mine = "00000000-0000-4000-8000-000000000002";
    const std::string events = element("event", element("data", element("event_data", element("eid", mine)))) +
                               element("event", element("data", element("event_data", element("eid", OWN_EID))));
    logIn("user:ann env:2:" + mine + ":0");
    EXPECT_EQ(valueAt(*ask("<target>file_transfer</target><data><create_socket><type>2</type></create_socket></data>"),
                      "/data/create_socket/ok"),
              "");

    const QKLHandlePtr peer = startStream();

    // The client may see one of these events only, but not while the stream runs. A configuration still counts.
    deliver(packet("event", "<target>env_status_subscription</target>" + element("data", events), "flags='32'"));
    deliver(packet("c", systemData(element("configuration", element("eid", OWN_EID) + element("traffic_log", "text"))),
                   "flags='2'"));
    EXPECT_TRUE(fs::exists(root / "log") && !fs::is_empty(root / "log"));
    const std::int32_t back[] = {1, 0};
    ASSERT_EQ(::send(peer->getHandle(), back, sizeof back, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof back));
    EXPECT_TRUE(loop.runUntil([&] { return settle(), !inbox.empty(); }));
    EXPECT_EQ(valueAt(*atClient(), "/data/stream_stopped"), "");
    EXPECT_TRUE(inbox.empty());
    EXPECT_FALSE(closed);
}

TEST_F(FileTransfer, StreamThatEndsWaitsAWhileForTheClientToHangUp)
{
    logIn("user:ann");
    EXPECT_EQ(valueAt(*ask("<target>file_transfer</target><data><create_socket/></data>"), "/data/create_socket/ok"),
              "");
    const QKLHandlePtr peer = startStream();

    const std::int32_t exited[] = {0, 7};
    ASSERT_EQ(::send(peer->getHandle(), exited, sizeof exited, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof exited));
    EXPECT_TRUE(loop.runUntil([&] { return settle(), closed; })) << "the client sees the end";
    advance(4s);
    EXPECT_FALSE(owner->disconnected);
    advance(1s);
    EXPECT_TRUE(loop.runUntil([&] { return settle(), owner->disconnected; }));
}

}  // namespace
}  // namespace QKL::Test
