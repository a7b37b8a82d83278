#include "QKLSecurity/QKLToken.h"
#include "support/OperatorBench.h"
#include "support/TestRoot.h"

#include <gmock/gmock.h>

namespace QKL::Test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr int MiB = 1 << 20;
const std::string MULTI_PART = "flags='258'";

class Operator : public Scripted<QKLOperatorFunctionalPrototype> {
public:
    Operator()
    {
        on("good", [](auto*, auto* reply) { addOk(reply); });
        on("bad", [this](auto*, auto* reply) { addError(reply, QKLErrors, ErrorCode::Execute, "x"); });
        on("later", [this](auto*, auto*) { asyncCommand(); });
        on("stop", [this](auto*, auto*) { setState(2); });
        on("bulk", [](auto* request, auto* reply) { reply->append("bulk", std::string(*request->intValue(), 'x')); });
        on("throw", [this](auto*, auto* reply) {
            addOk(reply);
            asyncCommand();
            throw std::runtime_error("boom");
        });
        m_commands["retired"] = {};
        m_timeouts["good"] = 10;
    }

    void disconnectClient(const std::string& source, const std::string& index) override
    {
        calls.push_back("gone " + source + " " + index);
    }
    void cancel(const std::string& id, const std::string& origin) override
    {
        calls.push_back("cancel " + id + " " + origin);
    }
    int preProcess(QKLMessageIterator* body, QKLMessageIterator*) override
    {
        return body->contains("trap") ? throw 1 : 0;
    }
    /// Never calls its base.
    int reconfigure() override { return m_configuration && m_configuration->root().contains("data/invalid") ? 5 : 0; }

    std::vector<std::string> calls;
};

struct Requests : testing::Test, OperatorBench<Operator> {
    static std::string bulk(int size) { return "<bulk>" + std::to_string(size) + "</bulk>"; }

    static std::vector<int> flagsOf(const Messages& replies)
    {
        std::vector<int> flags;
        for (const auto& reply : replies)
            flags.push_back(reply->flags());
        return flags;
    }

    Messages configure(const std::string& settings, const std::string& root = {})
    {
        return deliver(packet("<system><configuration/></system>" + settings, "flags='2'", root));
    }

    bool uploadsAreEmpty() const { return std::filesystem::is_empty(root / "uploads"); }

    const TestRoot root;
};

TEST_F(Requests, CommandsRunInOrderAndShareOneReply)
{
    const struct {
        const char *body, *answer;
    } cases[] = {
        {"<op><good/></op>", "op(ok)"},
        {"<op><bad/><good/></op>", "op(error:416) op(ok)"},
        {"<op><unknown/><good/></op><op><good/></op>", "op(error:401) op(ok)"},
        {"<op><retired/><good/></op>", "op(error:424)"},
        {"<op><stop/><good/></op><op><good/></op>", "op"},
        {"<op><later/></op>", ""},
        {"<other><good/></other>", "-"},
        {"<system><ping/></system><op><good/></op>", "op(ok)"},
        {"<system><restart/></system><op><good/></op>", "-"},
        // With an asynchronous command, the answers fold into ok or the first error.
        {"<op><later/><later/></op>", "op(ok)"},
        {"<op><bad/><later/><good/></op>", "op(error:416)"},
        {"<op><later/><unknown/></op>", "op(error:401)"},
        {"<op><retired/></op><op><bad/><later/></op>", "op(error:424)"},
        // Exceptions.
        {"<op><throw/></op>", "op(error:1)"},
        {"<op><throw/><good/></op>", "op(error:1) op(ok)"},
        {"<op><later/><throw/></op>", "op(error:1)"},
        {"<trap/><op><good/></op>", "error:1"},
    };
    for (const auto& c : cases) {
        const auto replies = deliver(packet(c.body));
        EXPECT_EQ(outline(replies), c.answer) << c.body;
        for (const auto& reply : replies) {
            EXPECT_EQ(reply->id(), "7");
            EXPECT_EQ(reply->destination(), "client");
            EXPECT_EQ(reply->flags(), 0);
        }
    }
    EXPECT_EQ(outline(deliver(fromXml("<packet flags='2'/>"))), "-");
    EXPECT_EQ(valueAt(*ask("<throw/>").at(0), "/data/op/error/message"), "Internal error: boom");
    EXPECT_EQ(valueAt(*ask("<nope/>").at(0), "/data/op/error/message"), "Invalid function was specified: nope.");
}

TEST_F(Requests, SeveralCommandsRunUnderIdsOfTheirOwn)
{
    op->on("id", [&](auto* request, auto*) { op->calls.emplace_back(request->getMessage()->id()); });
    ask("<id/>");
    ask("<id/><id/>");
    ask("<id/>", "flags='0'");
    ASSERT_THAT(op->calls, ElementsAre("7", testing::StartsWith("7/"), testing::StartsWith("7/")));
    EXPECT_NE(op->calls[1], op->calls[2]);
}

TEST_F(Requests, ManyCommandsCostNeitherTimeNorMemoryOutOfProportion)
{
    constexpr std::size_t COUNT = 40'000;
    std::string commands;
    for (std::size_t n = 0; n < COUNT; ++n)
        commands += "<good/>";
    EXPECT_EQ(ask(commands).at(0)->body().children().count(), COUNT);

    const std::string longID(MAX_PACKET_SIZE / COUNT + 1, 'x');
    auto request = packet("<op>" + commands + "</op>");
    request->setID(longID);
    const auto replies = deliver(std::move(request));
    EXPECT_TRUE(outline(replies) == "error:309");
    EXPECT_EQ(replies.at(0)->id(), longID);
}

TEST_F(Requests, CommandsRunUnderTheRequestsToken)
{
    op->on("who", [&](auto*, auto*) { op->calls.push_back(QKLToken::getCurrent().text()); });
    ask("<who/>");
    ask("<who/>", "flags='2'", "<security_token>user:ann</security_token>");
    EXPECT_EQ(outline(ask("<who/>", "flags='2'", "<security_token>?</security_token>")), "error:414");
    EXPECT_THAT(op->calls, ElementsAre(QKLToken::getAgentToken().text(), "user:ann"));
    EXPECT_EQ(QKLToken::getCurrent(), QKLToken());
}

TEST_F(Requests, OutputLiesInTheCommandsNamespaceOrElseTheOperators)
{
    const auto write = [](auto*, auto* reply) { reply->append("value"); };
    op->on("plain", write);
    op->on("special", write, "own");
    const auto spaceOf = [&](const char* command, const char* path) {
        return std::string(ask(command).at(0)->root().child(path)->namespaceName());
    };

    op->setNamespace("named");
    EXPECT_EQ(spaceOf("<plain/>", "data/op/value"), "named");
    EXPECT_EQ(spaceOf("<special/>", "data/op/value"), "own");
    EXPECT_EQ(spaceOf("<bad/>", "data/op/error/code"), "reply");
    EXPECT_EQ(spaceOf("<good/>", "data/op/ok"), "reply");
    op->setNamespace(298);
    EXPECT_EQ(spaceOf("<special/>", "data/op"), "system");
}

TEST_F(Requests, CancelsAndDisconnectNoticesReachTheirHooks)
{
    const std::string cancel = "<system><cancel><message_id>3</message_id></cancel></system>";
    EXPECT_EQ(outline(deliver(packet(cancel + "<op><bad/></op>"))), "-");
    EXPECT_THAT(deliver(packet(cancel, "flags='0'")), IsEmpty());
    const std::string notice = "<system><broadcast><disconnected/></broadcast></system>";
    EXPECT_THAT(deliver(packet(notice, "flags='0'", "<src><index>4</index></src>")), IsEmpty());
    // A notice that asks for an answer gets one, or its pool would wait for it for ever.
    EXPECT_EQ(outline(deliver(packet(notice + "<op><good/></op>"))), "-");
    EXPECT_THAT(op->calls, ElementsAre("cancel 3 client", "gone client 4", "gone client "));
}

TEST_F(Requests, AConfigurationNeedsItsRightAndMayBeRejected)
{
    const auto timeouts = [](int seconds) {
        return "<op><configuration><timeouts><good>" + std::to_string(seconds) +
               "</good><other>1</other></timeouts></configuration></op>";
    };
    EXPECT_EQ(outline(configure(timeouts(20), "<security_token>user:ann right:6</security_token>")), "error:414");
    EXPECT_EQ(op->getConfigurationMessage(), nullptr);

    EXPECT_EQ(outline(configure(timeouts(30), "<security_token>user:ann right:7</security_token>")), "ok");
    EXPECT_THAT(op->m_timeouts, ElementsAre(std::pair("good", 30)));

    EXPECT_EQ(outline(configure("<invalid/>" + timeouts(40))), "error:400");
    EXPECT_EQ(valueAt(*op->getConfigurationMessage(), "/data/op/configuration/timeouts/good"), "30");
}

TEST_F(Requests, AnErrorCodeThatATableLacksHasTheLibrarysText)
{
    const QKLErrorMap own{{9000, "Own %s"}, {ErrorCode::Unauthorized, "No"}};
    const auto textOf = [&](int code) {
        QKLMessageHolder message(QKLMsgFactory::createNew());
        auto at = message->root();
        Operator::saddError(&at, own, code, "x");
        return valueAt(*message, "/error/message");
    };
    EXPECT_EQ(textOf(9000), "Own x");
    EXPECT_EQ(textOf(ErrorCode::Unauthorized), "No");
    EXPECT_EQ(textOf(ErrorCode::TargetNotFound), "Target x is not found. ");
}

TEST_F(Requests, AnOutputThatTakesTheReplyToItsLimitReplacesItWithAnError)
{
    EXPECT_EQ(outline(ask(bulk(15 * MiB))), "op(bulk)");
    EXPECT_EQ(outline(ask(bulk(16 * MiB))), "op(error:404)");

    const auto replies = ask(bulk(8 * MiB) + bulk(8 * MiB) + "<good/>");
    EXPECT_EQ(outline(replies), "op(error:404) op(ok)");
    EXPECT_EQ(replies.at(0)->id(), "7");
    EXPECT_EQ(valueAt(*replies[0], "/data/op/error/message"), "System error 309: packet size exceeds the limit");
}

TEST_F(Requests, AMultiPartRequestGetsOneReplyForEachOutputAndAlwaysAFinalOne)
{
    const auto replies = ask("<good/><bad/>", MULTI_PART);
    EXPECT_EQ(outline(replies), "op(ok) | op(error:416)");
    EXPECT_THAT(flagsOf(replies), ElementsAre(Flag::More, 0));
    EXPECT_THAT(flagsOf(ask("", MULTI_PART)), ElementsAre(0));
    EXPECT_EQ(outline(ask("<good/><later/>", MULTI_PART)), "op(ok)");
}

TEST_F(Requests, ALargeOutputTravelsInPiecesThatMakeItUpAgain)
{
    const auto pieces = ask(bulk(5 * MiB / 2), MULTI_PART);
    ASSERT_THAT(flagsOf(pieces), ElementsAre(0x141, 0x101, 0x180));
    std::string bytes;
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        EXPECT_EQ(valueAt(*pieces[index], "/data/op/piece/index"), std::to_string(index));
        bytes += valueAt(*pieces[index], "/data/op/piece/data");
    }
    const QKLMessageHolder output(QKLMsgFactory::createNew(bytes.data(), bytes.size()));
    ASSERT_TRUE(output);
    EXPECT_TRUE(valueAt(*output, "/bulk") == std::string(5 * MiB / 2, 'x'));
    EXPECT_EQ(output->version(), Version::Current);

    // The output as the command wrote it, before it had a version.
    const QKLMessageHolder written(QKLMsgFactory::createNew());
    written->root().append("bulk", std::string(5 * MiB / 2, 'x'));
    const int overhead = static_cast<int>(written->binarySize()) - 5 * MiB / 2;
    EXPECT_THAT(flagsOf(ask(bulk(MiB - overhead), MULTI_PART)), ElementsAre(0));
    EXPECT_THAT(flagsOf(ask(bulk(MiB - overhead + 1) + "<good/>", MULTI_PART)), ElementsAre(0x141, 0x181, 0));
    EXPECT_TRUE(uploadsAreEmpty());
}

TEST_F(Requests, ASpooledOutputThatIsLostEndsInAFinalError)
{
    op->on("truncate", [&](auto*, auto*) {
        for (const auto& file : std::filesystem::directory_iterator(root / "uploads"))
            std::filesystem::resize_file(file, MiB + 1);
    });
    const auto unreadable = ask(bulk(2 * MiB) + "<truncate/>", MULTI_PART);
    EXPECT_EQ(outline(unreadable), "op(piece(index data)) | op(error:404)");
    EXPECT_THAT(flagsOf(unreadable), ElementsAre(0x141, 0));
    EXPECT_TRUE(uploadsAreEmpty());

    std::filesystem::remove(root / "uploads");
    root.write("uploads", "not a folder");
    const auto unwritable = ask("<good/>" + bulk(2 * MiB) + "<good/>", MULTI_PART);
    EXPECT_EQ(outline(unwritable), "op(ok) | op(error:404)");
    EXPECT_THAT(flagsOf(unwritable), ElementsAre(Flag::More, 0));
}

}  // namespace
}  // namespace QKL::Test
