#include "QKLCommon/QKLLastError.h"
#include "QKLEnvironment/QKLChildEnvPipeFactory.h"
#include "QKLEnvironment/QKLVocabulary.h"
#include "support/LogCapture.h"
#include "support/TestRoot.h"

#include <gmock/gmock.h>

namespace QKL::Test {
namespace {

constexpr const char* VOCABULARY = R"(<data>
    <parameter><id>first</id></parameter>
    <parameter><id>a</id><name>plugins</name></parameter>
    <category><id>outer</id>
        <category><id>inner</id><parameter><id>deep</id></parameter></category>
        <parameter><id>below</id></parameter>
    </category>
    <parameter><id>between</id></parameter>
    <parameter><id>b</id><name>plugins</name></parameter>
</data>)";

std::string parametersOf(QKLVocIterator at, std::string_view name = {})
{
    std::string ids;
    std::string id;
    for (int result = at.firstParameter(name); result == 0 && at.getID(id) == 0; result = at.nextParameter(name))
        ids += id + " ";
    return ids;
}

}  // namespace

TEST(EnvCache, TheFileFillsItAndABadEntryIsLeftOut)
{
    const QKLEID parent = QKLEID::generate();
    const QKLEID child = QKLEID::generate();
    const TestRoot root;
    root.write("etc/environments.xml", formatText(R"(<data>
        <env><eid>typo</eid></env>
        <env><eid>%s</eid><type>longer than a type may be</type></env>
        <env><eid>%s</eid><parent>%s</parent><type>karvessa</type><running>1</running><pipe>/run/c</pipe></env>
    </data>)",
                                                  parent, child, parent));
    const LogCapture log;
    finiEnvCache();

    const auto before = envCache()->getEnvList();
    const QKLEnvPtr found = envCache()->getEnvCopy(child);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->getParentEID(), parent);
    EXPECT_TRUE(found->getType() == "karvessa");
    EXPECT_TRUE(found->isRunning());
    EXPECT_EQ(found->pipe, "/run/c");
    EXPECT_FALSE(envCache()->getEnvCopy(parent));
    EXPECT_TRUE(log.contains("'typo'"));

    found->eid = parent;
    envCache()->put(*found);
    EXPECT_EQ(envCache()->getEnvList()->size(), 2u);
    EXPECT_EQ(before->size(), 1u);
    finiEnvCache();
    EXPECT_FALSE(envCache()->getEnvCopy(parent));
}

TEST(ChildEnvPipes, OnlyAnEnvironmentThatNamesASocketCanBeEntered)
{
    QKLEnv environment;
    EXPECT_FALSE(getChildEnvPipeFactory().create(environment));
    environment.pipe = "/run/child.sock";
    EXPECT_TRUE(getChildEnvPipeFactory().create(environment));
}

TEST(Vocabulary, ACursorWalksOneLevelAndNamesAreFoundAtAny)
{
    const TemporaryFolder folder;
    QKLVocPrototype vocabulary;
    ASSERT_EQ(vocabulary.readFromFile(folder.write("v.voc", VOCABULARY)), 0);

    EXPECT_EQ(parametersOf(*vocabulary.read()), "first a between b ");
    EXPECT_EQ(parametersOf(*vocabulary.read(), "plugins"), "a b ");
    EXPECT_EQ(parametersOf(*vocabulary.readCategory("inner")), "deep ");
    EXPECT_TRUE(vocabulary.readParameter("deep"));

    const auto outer = vocabulary.readCategory("outer");
    ASSERT_EQ(outer->firstParameter(), 0);
    ASSERT_EQ(outer->firstCategory(), 0);
    EXPECT_EQ(outer->value(Tag::ID), "inner");
    EXPECT_EQ(outer->nextCategory(), -1);

    EXPECT_FALSE(vocabulary.readParameter(""));
    EXPECT_FALSE(vocabulary.readCategory("first"));
    EXPECT_THAT(getErrorMessage(), testing::HasSubstr("no category 'first'"));
}

TEST(Vocabulary, AMissingFileIsToldFromABrokenOne)
{
    const TestRoot root;
    QKLVocPrototype vocabulary;
    EXPECT_EQ(vocabulary.readFromFile(root / "absent"), VocResult::CannotOpen);
    EXPECT_EQ(vocabulary.readFromFile(root.write("broken", "<data>")), VocResult::CannotParse);
    EXPECT_FALSE(vocCacheLocal()->getVocabulary());
    EXPECT_FALSE(QKLVocPrototype::getVoc()->read());
}

TEST(Vocabulary, TheCacheReadsOnceAndOnlyInPlugInFolders)
{
    const TestRoot root;
    root.write("plugins/sample/sample.voc", VOCABULARY);
    root.write("...voc", VOCABULARY);

    const auto sample = vocCacheLocal()->getVocabulary("sample");
    ASSERT_TRUE(sample);
    EXPECT_EQ(vocCacheLocal()->getVocabulary("sample"), sample);
    EXPECT_FALSE(vocCacheLocal()->getVocabulary(".."));
    finiVocCache();
    EXPECT_NE(vocCacheLocal()->getVocabulary("sample"), sample);
}

}  // namespace QKL::Test
