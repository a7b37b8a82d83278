#include "ConnectionFixture.h"

#include <gmock/gmock.h>

namespace QKL::Test {
namespace {

namespace fs = std::filesystem;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

const std::string TIME_AND_SUFFIX = R"( [0-2][0-9]\.[0-5][0-9] [0-3][0-9]\.[01][0-9](\[[0-9]\])?\.log)";

class TrafficLog : public ConnectionTest {
protected:
    void setMode(const std::string& mode) { configure(element("traffic_log", mode)); }

    /// The name and content of the one log there is, which is then removed.
    std::pair<std::string, std::string> takeLog()
    {
        const std::vector<fs::path> files(fs::directory_iterator(root / "log"), {});
        EXPECT_EQ(files.size(), 1u);
        EXPECT_EQ(fs::status(files.at(0)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        std::pair log{files[0].filename().string(), readFile(files[0]).value()};
        fs::remove(files[0]);
        return log;
    }
};

TEST_F(TrafficLog, RawModeKeepsWholePacketsAsTheyCrossed)
{
    setMode("binary");
    connect(Kind::Local);
    const std::string next = packet("the-next", ECHO_REQUEST) + '\0';
    writeBytes(next.substr(0, 11));
    const std::string early = takeLog().second;
    EXPECT_THAT(early.substr(early.find('\0') + 1), MatchesRegex("\\[in\\] timeGetTime: [ 0-9-]{10}\r\n"))
        << "a packet is kept back until it is whole";
    connect(Kind::Local);
    writeBytes(next);
    const auto [name, content] = takeLog();
    EXPECT_THAT(name, MatchesRegex(R"(\[in\] named pipe-)" + TIME_AND_SUFFIX));
    EXPECT_THAT(content.substr(0, content.find('\0')),
                MatchesRegex("OperatorID: client\r\n\\[out\\] timeGetTime: [ 0-9-]{10}\r\n<packet .*</packet>"));
    EXPECT_THAT(content.substr(content.find('\0') + 1),
                MatchesRegex("\\[in\\] timeGetTime: [ 0-9-]{10}\r\n" + next.substr(0, next.size() - 1) + "\0"));
}

TEST_F(TrafficLog, RawModeMasksCredentialsInTheirOwnForm)
{
    setMode("binary");
    for (const auto form : {WireForm::Text, WireForm::Binary}) {
        std::string login;
        fromXml(packet("the-login", LOGIN))->serialize(login, form);
        const std::size_t password = login.find("secret");
        const std::string next = packet("the-next", "") + '\0';

        for (const std::size_t cut : {std::size_t(1), password, password + 6, login.size()}) {
            connect();
            writeBytes(login.substr(0, cut));
            writeBytes(login.substr(cut) + next);
            const std::string content = takeLog().second;
            EXPECT_THAT(content, Not(HasSubstr("secret")));
            EXPECT_THAT(content, HasSubstr(next));
            const std::size_t masked = content.find(form == WireForm::Binary ? "\xC1" : "<packet id=\"the-login\"");
            ASSERT_NE(masked, std::string::npos);
            const QKLMessageHolder logged(QKLMsgFactory::createNew(content.data() + masked, content.size() - masked));
            ASSERT_TRUE(logged);
            EXPECT_EQ(logged->id(), "the-login");
            EXPECT_THAT(logged->text(), HasSubstr(">***</"));
        }

        // A whole packet that cannot be read is only counted.
        connect();
        writeBytes(std::string(login).replace(password - 1, 1, "\xc1"));
        EXPECT_THAT(takeLog().second, Not(HasSubstr("secret")));
    }
}

TEST_F(TrafficLog, TextModeShowsNoPasswordHoweverItArrives)
{
    setMode("text");
    for (const auto form : {WireForm::Text, WireForm::Binary}) {
        std::string login;
        fromXml(packet("the-login", LOGIN))->serialize(login, form);
        const std::size_t password = login.find("secret");

        for (const std::size_t cut : {std::size_t(1), password, password + 6, login.size()}) {
            connect();
            writeBytes(login.substr(0, cut));
            write(login.substr(cut) + packet("the-next", ""));
            const std::string content = takeLog().second;
            EXPECT_THAT(content, Not(HasSubstr("secret")));
            EXPECT_THAT(content, ContainsRegex("the-login.*the-next"));
        }

        // The rest of a packet, as a log sees it that starts late, and a packet that cannot be read.
        for (const auto& broken : {login.substr(password - 3), std::string(login).replace(password - 1, 1, "\xc1")}) {
            connect();
            writeBytes(broken);
            const std::string content = takeLog().second;
            EXPECT_THAT(content, Not(HasSubstr("secret")));
            EXPECT_THAT(content, HasSubstr("[in]"));
        }
    }
}

TEST_F(TrafficLog, EachSwitchOnTakesANewFileAndAnUnknownModeChangesNothing)
{
    const auto reconfigure = [&](const std::string& mode) {
        deliver(packet("c",
                       systemData(element("configuration", element("eid", OWN_EID) + element("traffic_log", mode))),
                       "flags='2'"));
        write(packet("after-" + mode, ECHO_REQUEST));
    };
    logIn("user:ann");
    for (const char* mode : {"TEXT", "text", "OFF", "binary", "off"})
        reconfigure(mode);

    std::set<std::string> logged;
    for (const auto& file : fs::directory_iterator(root / "log")) {
        std::string seen;
        for (const std::string mode : {"TEXT", "text", "OFF", "binary", "off"}) {
            if (readFile(file.path())->find("after-" + mode) != std::string::npos)
                seen += mode + " ";
        }
        logged.insert(seen);
    }
    EXPECT_EQ(logged, (std::set<std::string>{"text OFF ", "binary "}));
}

TEST_F(TrafficLog, PeerCannotChooseTheFolder)
{
    struct ClimbingPipe : NetworkPipe {
        int getPeerInfo(QKLConnectivityInfo& peer) const override
        {
            peer = {"SSL", "/../../etc\\x"};
            return 0;
        }
    };
    setMode("text");
    connect(makeRef<QKLOperatorConnectionFactoryT<QKLInOperatorConnectionPrototype>>("client"),
            makeRef<ClimbingPipe>());
    EXPECT_THAT(takeLog().first, MatchesRegex(R"(\[in\]-SSL-_\.\._\.\._etc_x-)" + TIME_AND_SUFFIX));
}

}  // namespace
}  // namespace QKL::Test
