/*
 * Tests the file helpers and the clients' folders on real files below temporary roots. They check
 * results, errno and access modes, and often list a folder afterwards to show that nothing was
 * left behind or removed by mistake. Symbolic links get special attention, since following one
 * would reach files outside the folder.
 */
#include "QKLCommon/QKLFiles.h"
#include "support/TestRoot.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace QKL::Test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

int modeOf(const std::string& path)
{
    return static_cast<int>(fs::status(path).permissions());
}

// A slash marks what OpenDir reports as a folder. The tests compare the whole text, so they count
// on entries coming in the order of their names.
std::string listing(const std::string& folder, bool followLinks = false)
{
    std::string names;
    for (const auto& entry : OpenDir(folder, followLinks))
        names += entry.name + (entry.isDir ? "/ " : " ");
    return names;
}

}  // namespace

TEST(ClientFolders, ANameCannotLeadOutOfTheClientsFolder)
{
    const TestRoot root;
    const std::string kept = root.write("clients/other/.session", "secret");
    // The suffix s keeps the zero byte inside "..\0x"; read as a C string, that name would end
    // after the two dots. The empty name is the exception: home accepts it, while uploads,
    // streamSocket and remove refuse it like the others.
    for (const std::string& name : {"."s, ".."s, "../etc"s, "other/"s, "/tmp"s, "a\\b"s, "..\0x"s, ""s}) {
        const auto client = QKLInstanceFolders::getClient(name);
        std::string path;
        EXPECT_EQ(client.home(true, path), name.empty() ? 0 : -1) << name;
        EXPECT_EQ(client.uploads(true, path), -1) << name;
        EXPECT_EQ(client.streamSocket(path), -1) << name;
        EXPECT_EQ(client.remove(), -1) << name;
    }
    EXPECT_TRUE(fentryExists(kept));
    // Had a refused call created a folder all the same, it would show up here.
    EXPECT_EQ(listing(root / "clients"), "other/ ");
}

TEST(ClientFolders, UploadsLieInAPrivateFolderBelowTheHome)
{
    const TestRoot root;
    std::string home;
    std::string uploads;
    // With false, home only tells the path. The uploads call below then has to create both levels,
    // and both must be private.
    ASSERT_EQ(QKLInstanceFolders::getClient("c1").home(false, home), 0);
    EXPECT_FALSE(fentryExists(home));
    ASSERT_EQ(QKLInstanceFolders::getClient("c1").uploads(true, uploads), 0);
    EXPECT_EQ(uploads, home + "/uploads/");
    EXPECT_EQ(modeOf(home), PRIVATE_FOLDER_MODE);
    EXPECT_EQ(modeOf(uploads), PRIVATE_FOLDER_MODE);
}

TEST(ClientFolders, RemovalFollowsNoLink)
{
    const TestRoot root;
    const std::string kept = root.write("etc/agent.key", "key");
    root.write("clients/holder/uploads/file", "x");
    // The links cover two cases: one lies inside a client's folder, the other stands in place of
    // the folder itself. Removal must delete the link and leave its target alone. A folder that
    // does not exist counts as removed.
    fs::create_directory_symlink(root / "etc", root / "clients/holder/uploads/link");
    fs::create_directory_symlink(root / "etc", root / "clients/linked");
    fs::create_directory_symlink(root / "etc", root / "clients/slashed");

    for (const char* name : {"holder", "linked", "absent"})
        EXPECT_EQ(QKLInstanceFolders::getClient(name).remove(), 0) << name;
    // A trailing slash makes the system resolve a link to its target, so this form needs a test of
    // its own.
    EXPECT_EQ(removeDirectory(root / "clients/slashed/", true), 0);
    EXPECT_EQ(listing(root / "clients"), "");
    EXPECT_TRUE(fentryExists(kept));
}

TEST(Files, WritingMakesAFilePrivateAndLeavesNothingBehind)
{
    const TemporaryFolder folder;
    // The content has a zero byte, which would cut off a C string. The file written beforehand is
    // eight bytes longer and open to everybody, so an old tail or an old mode that survived would
    // be noticed.
    const std::string content = "a\0b"s + std::string(100'000, 'x');
    for (const auto write : {writePrivateFile, replacePrivateFile}) {
        const std::string path = folder.write("file", content + "and more");
        fs::permissions(path, fs::perms::all);
        ASSERT_EQ(write(path, content), 0);
        EXPECT_EQ(readFile(path), content);
        EXPECT_EQ(modeOf(path), PRIVATE_FILE_MODE);
    }
    folder.write("taken/inside", "");
    // A file cannot take the place of a folder. The listing below also proves that the failed
    // attempt left no temporary file.
    EXPECT_EQ(replacePrivateFile(folder / "taken", "x"), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(listing(folder.path()), "file taken/ ");
}

TEST(Files, FailuresTellTheirReason)
{
    const TemporaryFolder folder;
    const std::string file = folder.write("full/file", "");
    // errno means something only after a failure, so success is reported as 0 here.
    const auto reason = [](int result) { return result == 0 ? 0 : errno; };
    EXPECT_EQ(reason(removeDirectory(folder / "full", false)), ENOTEMPTY);
    EXPECT_EQ(reason(removeDirectory(folder / "absent", true)), ENOENT);
    EXPECT_EQ(reason(mkDeepDir(file, PRIVATE_FOLDER_MODE, false)), ENOTDIR);
    EXPECT_EQ(reason(mkDeepDir(file, PRIVATE_FOLDER_MODE, true)), 0);
    EXPECT_EQ(readFile(folder / "full"), std::nullopt);
    EXPECT_FALSE(OpenDir(file, true));
}

TEST(Files, ALinkCountsAsAFolderOnlyWhenAsked)
{
    const TemporaryFolder folder;
    folder.write("real/file", "");
    fs::create_directory_symlink(folder / "real", folder / "link");
    // This link has no target, so it is not a folder even when links are followed.
    fs::create_symlink(folder / "nowhere", folder / "dangling");
    EXPECT_EQ(listing(folder.path(), false), "dangling link real/ ");
    EXPECT_EQ(listing(folder.path(), true), "dangling link/ real/ ");
}

}  // namespace QKL::Test
