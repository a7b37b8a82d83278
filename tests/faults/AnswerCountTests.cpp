// Requests of every kind in one run, each of which must end in exactly one final answer: queued, cancelled, timed
// out, refused, dropped. Each row of the run is one kind, which sends its requests on a client of its own and says
// what each may end in; a row that needs the slave too can capture the test.
#include "QKLControl/operators/QKLErrors.h"
#include "QKLControl/operators/QKLOpFactory.h"
#include "QKLMessage/QKLPackets.h"
#include "support/Group.h"

#include <gmock/gmock.h>

#include <functional>
#include <map>
#include <set>

namespace QKL::Test {
namespace {

using Codes = std::set<int>;

const Codes OK = {ErrorCode::None};

/// Keeps an instance of `caller` or `lone_caller` from all else for a while.
const std::string NAP = "<nap><ms>1500</ms></nap>";
const std::string QUICK = "<nap/>";

/// What one row has asked, and what may come of it.
class Row {
public:
    explicit Row(Client client) : m_client(std::move(client)) {}

    Client& client() { return m_client; }

    /// Sends a request that must end in one of these errors.
    std::string send(QKLMessageHolder message, const Codes& codes = OK)
    {
        const std::string id = m_client.send(std::move(message));
        m_expected.emplace(id, codes);
        return id;
    }
    std::string send(const std::string& target, const std::string& command, const Codes& codes = OK,
                     const std::string& host = {})
    {
        return send(request(target, command, host), codes);
    }
    /// Cancels `id`; the cancel itself is answered as `codes` say.
    std::string cancel(const std::string& id, const Codes& codes = OK)
    {
        return send({}, "<cancel><message_id>" + id + "</message_id></cancel>", codes);
    }
    /// Sends a request and returns once `target` has reported that it has started on it.
    std::string start(const std::string& target, const std::string& command, const Codes& codes = OK,
                      const std::string& host = {})
    {
        auto message = request(target, command, host);
        message->setReportProgress(true);
        const std::string id = send(std::move(message), codes);
        for (bool started = false; !started;)
            started = startedOrAnswered(id);
        return id;
    }
    /// Sends a request and returns once it has its final answer.
    void call(const std::string& target, const std::string& command)
    {
        const std::string id = send(target, command);
        while (!m_answers.contains(id))
            take();
    }
    /// This operator is asked something once all else is answered, so that what came late through it is seen too.
    void passesThrough(const std::string& target, const std::string& host = {}) { m_sentinels.emplace(target, host); }

    /// Reads until every request has a final answer and the sentinels have theirs.
    void collect()
    try {
        awaitAll();
        for (const auto& [target, host] : m_sentinels)
            send(target, "<echo/>", {ErrorCode::None, ErrorCode::InvalidFunction}, host);
        send({}, "<ping/>");
        awaitAll();
    } catch (const std::runtime_error& failure) {
        m_failure = failure.what();
    }

    /// How many final answers carried this error.
    long count(int code) const
    {
        long found = 0;
        for (const auto& [id, got] : m_answers)
            found += std::ranges::count(got, code);
        return found;
    }

    /// A line for each request that did not end in exactly one allowed answer.
    std::vector<std::string> faults() const
    {
        std::vector<std::string> found;
        if (!m_failure.empty())
            found.push_back(m_failure);
        for (const auto& [id, codes] : m_expected) {
            const auto answers = m_answers.find(id);
            const std::vector<int> got = answers == m_answers.end() ? std::vector<int>() : answers->second;
            if (got.size() != 1 || !codes.contains(got.front()))
                found.push_back(id + " ended in " + testing::PrintToString(got));
        }
        for (const auto& [id, got] : m_answers) {
            if (!m_expected.contains(id))
                found.push_back(id + ", which nobody sent, ended in " + testing::PrintToString(got));
        }
        return found;
    }

private:
    bool startedOrAnswered(const std::string& id)
    {
        const QKLMessageHolder message = take();
        return message->id() == id &&
               (!hasFlag(*message, Flag::More) || valueAt(message, "/data/progress/state") == "1");
    }

    void awaitAll()
    {
        const auto unanswered = [&] {
            return std::ranges::any_of(m_expected,
                                       [&](const auto& expected) { return !m_answers.contains(expected.first); });
        };
        while (unanswered())
            take();
    }

    /// The next message, counted when it is a final answer.
    QKLMessageHolder take()
    {
        QKLMessageHolder message = m_client.receive();
        if (!hasFlag(*message, Flag::More))
            m_answers[std::string(message->id())].push_back(errorCode(message));
        return message;
    }

    Client m_client;
    std::map<std::string, Codes> m_expected;
    std::map<std::string, std::vector<int>> m_answers;
    std::set<std::pair<std::string, std::string>> m_sentinels;  ///< targets and hosts
    std::string m_failure;
};

class MixedRun : public testing::Test, protected Group {
protected:
    using Kind = std::pair<const char*, std::function<void(Row&)>>;

    MixedRun()
    {
        master.addPlugin(QKL_CALLER_PLUGIN);
        master.declareProgram("missing", "extern", "<path>missing</path>");
        master.declareProgram("missing_single", "extern_single", "<path>missing</path>");
        master.declareProgram("alone", "extern_single",
                              "<path>sample_extern</path><arguments><argument>alone</argument></arguments>");
        // One instance and a short queue, so that a few requests fill it.
        master.configure("caller/configuration/custom/normal_limit", "1");
        master.configure("caller/configuration/custom/queue_limit", "2");
    }

    /// Runs the rows one after another, and then collects and checks what each has been answered.
    void run(const std::vector<Kind>& kinds)
    {
        std::vector<std::pair<const char*, Row>> rows;
        for (const auto& [name, kind] : kinds) {
            std::cout << "Kind: " << name << std::endl;
            kind(rows.emplace_back(name, master.connect()).second);
        }
        for (auto& [name, row] : rows) {
            row.collect();
            EXPECT_THAT(row.faults(), testing::IsEmpty()) << name;
        }
    }
};

TEST_F(MixedRun, EveryRequestEndsInExactlyOneFinalAnswer)
{
    start();
    const std::vector<Kind> kinds = {
        {"queued behind a busy single instance",
         [](Row& row) {
             row.send("lone_caller", NAP);
             for (int n = 0; n < 3; ++n)
                 row.send("lone_caller", QUICK);
             row.passesThrough("lone_caller");
         }},
        {"cancelled while queued",
         [](Row& row) {
             // Behind the one that the instance works on, the next that it is to take, and the one on its way.
             for (const std::string& command : {NAP, QUICK, QUICK})
                 row.send("lone_caller", command);
             row.cancel(row.send("lone_caller", QUICK, {ErrorCode::Cancelled}));
             row.passesThrough("lone_caller");
         }},
        {"cancelled while running",
         [](Row& row) {
             row.cancel(row.start("sample", "<sleep><ms>100000</ms></sleep>", {ErrorCode::Cancelled}));
             row.passesThrough("sample");
         }},
        {"cancelled on a single instance",
         [](Row& row) {
             row.cancel(row.start("alone", "<sleep><ms>300</ms></sleep>", {ErrorCode::None, ErrorCode::Cancelled}));
             row.passesThrough("alone");
         }},
        {"a cancel that matches nothing", [](Row& row) { row.cancel("nothing", {ErrorCode::NoSuchMessage}); }},
        {"timed out",
         [](Row& row) {
             row.send("sample", "<sleep><ms>60000</ms><timeout>1</timeout></sleep>", {ErrorCode::Timeout});
         }},
        {"to a missing program",
         [](Row& row) {
             row.send("missing", "<echo/>", {ErrorCode::Execute});
             row.send("missing_single", "<echo/>", {ErrorCode::Execute});
         }},
        {"through a link whose far agent is killed",
         [this](Row& row) {
             const std::string far = slave.eid();
             row.start("sample", "<sleep><ms>100000</ms></sleep>", {ErrorCode::LinkClosed}, far);
             row.send("sample", "<sleep><ms>100000</ms><timeout>1</timeout></sleep>",
                      {ErrorCode::Timeout, ErrorCode::LinkClosed}, far);
             slave.kill();
         }},
        {"to a full queue",
         [](Row& row) {
             row.send("caller", NAP);
             for (int n = 0; n < 6; ++n)
                 row.send("caller", QUICK, {ErrorCode::None, ErrorCode::QueueFull});
             row.passesThrough("caller");
         }},
    };
    run(kinds);
}

TEST_F(MixedRun, ABusySingleInstanceHoldsNoMoreThanItsQueue)
{
    constexpr int SENT = 100;
    constexpr int QUEUE_LIMIT = QKLOpFactory::DEFAULT_QUEUE_LIMIT;
    master.start();
    Row row(master.connect());
    row.send("lone_caller", "<nap><ms>1500</ms></nap>");
    for (int n = 0; n < SENT; ++n) {
        row.send("lone_caller", "<nap/>", {ErrorCode::None, ErrorCode::QueueFull});
        row.call({}, "<ping/>");  // gives the agent time to pass on each before the next comes
    }
    row.collect();
    EXPECT_THAT(row.faults(), testing::IsEmpty());
    // The instance may have taken one before it got stuck, and one more may be on its way to it.
    EXPECT_GE(row.count(ErrorCode::QueueFull), SENT - QUEUE_LIMIT - 2);
}

}  // namespace
}  // namespace QKL::Test
