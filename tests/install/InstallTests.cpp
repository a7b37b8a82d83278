// What somebody gets who installs the project and writes an operator of their own.
#include "support/Agent.h"

#include <gmock/gmock.h>

#include <csignal>

namespace QKL::Test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

/// Its standard output. Throws unless it succeeds.
std::string succeed(const std::vector<std::string>& command)
{
    Process process(command);
    // Stops as soon as the process has ended; otherwise the time limit of eventually is spent up
    // to three times.
    for (int round = 0; round < 3 && !eventually([&] { return process.hasEnded(); }); ++round)
        continue;  // a compiler on a busy machine takes its time
    if (process.wait() != 0)
        throw std::runtime_error(command.front() + " failed:\n" + process.out() + process.err());
    return process.out();
}

class Installation : public testing::Test {
protected:
    /// Moved once it is made, so that nothing can rely on where that was.
    Installation()
    {
        succeed({CMAKE, "--install", BUILD_FOLDER, "--prefix", folder / "first"});
        fs::rename(folder / "first", prefix);
    }

    // Declared before prefix, whose initializer uses it; both exist when the constructor's body
    // runs.
    TemporaryFolder folder;
    const std::string prefix = folder / "moved";
};

TEST_F(Installation, RunsTheExampleOperatorBuiltAgainstIt)
{
    // Without options, fs::copy takes the files directly in the folder and leaves out subfolders.
    fs::copy(SOURCE_FOLDER "/examples/hello", folder / "hello");
    succeed({CMAKE, "-S", folder / "hello", "-B", folder / "build", "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + prefix,
             "-DCMAKE_CXX_COMPILER=" COMPILER});
    succeed({CMAKE, "--build", folder / "build"});

    // Lives to the end of the test, so that the port stays reserved while the agent listens on it.
    const FreePort port;
    const std::string root = folder / "root";
    succeed(
        {prefix + "/bin/qklagent", "init", "--root", root, "--port", std::to_string(port.number()), "--with-samples"});
    fs::copy(folder / "build/hello", root + "/plugins/hello");
    Process agent({prefix + "/bin/qklagent", "run", "--root", root});
    ASSERT_TRUE(eventually([&] { return agent.out() == "ready\n"; })) << agent.err();

    const auto call = [&](const std::string& target, const std::string& command) {
        return succeed({prefix + "/bin/qklcall", "--root", root, "--target", target, command, "name=Ann"});
    };
    EXPECT_THAT(call("hello", "greet"), HasSubstr("<greeting>Hello, Ann!</greeting>"));
    EXPECT_THAT(call("sample", "echo"), HasSubstr("<name>Ann</name>"));
    // Read after both calls, so that a library loaded only on demand is among the mapped files
    // too.
    EXPECT_THAT(succeed({"cat", "/proc/" + std::to_string(agent.pid()) + "/maps"}), Not(HasSubstr(BUILD_FOLDER)));

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_EQ(agent.err(), "");
}

TEST_F(Installation, PkgConfigGivesAllThatItsHeadersNeed)
{
    // One source includes every installed header, so a header whose own includes cannot be found
    // fails the compilation.
    std::string source;
    const fs::path headers = prefix + "/include/qklcontrol";
    for (const auto& entry : fs::recursive_directory_iterator(headers)) {
        if (entry.is_regular_file())
            source += "#include <" + entry.path().lexically_relative(headers).string() + ">\n";
    }
    // An empty version makes main return 1, which succeed turns into an exception.
    source += "int main() { return QKL::getProductVersion().empty(); }\n";

    // The shell gets the compiler as $0, the source as $1 and the program as $2. The output of
    // pkg-config stays unquoted, so that it splits into separate flags.
    succeed({"env", "PKG_CONFIG_PATH=" + prefix + "/" LIBRARY_FOLDER "/pkgconfig", "sh", "-c",
             R"("$0" -std=c++20 "$1" -o "$2" $(pkg-config --cflags --libs qklcontrol))", COMPILER,
             folder.write("all.cpp", source), folder / "all"});
    succeed({"env", "LD_LIBRARY_PATH=" + prefix + "/" LIBRARY_FOLDER, folder / "all"});
}

}  // namespace
}  // namespace QKL::Test
