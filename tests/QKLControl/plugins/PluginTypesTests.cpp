#include "QKLControl/director/QKLDirector.h"
#include "QKLControl/director/QKLPlugin.h"
#include "QKLControl/plugins/QKLPluginFactory.h"
#include "QKLMessage/QKLDerivedParsers.h"
#include "QKLMessage/QKLPackets.h"
#include "support/LogCapture.h"
#include "support/Xml.h"

#include <gtest/gtest.h>

namespace QKL::Test {
namespace {

using Texts = std::vector<std::string>;

boost::shared_ptr<QKLPluginParams> readFrom(const QKLMessage& message)
{
    boost::shared_ptr<QKLPluginParams> parameters;
    message.root().getObject(parameters, QKLReaderDerived<QKLPluginParams>(false), "params");
    return parameters;
}

boost::shared_ptr<QKLPluginParams> parse(const std::string& tag, const std::string& fields)
{
    return readFrom(*fromXml("<packet><params type='" + tag + "'>" + fields + "</params></packet>"));
}

TEST(PluginParams, AProgramIsReadAndWrittenWithItsArgumentsAndEnvironment)
{
    const std::string lists = "<arguments><argument>-a</argument><argument>-b</argument></arguments><environment>"
                              "<variable><name>A</name><value>1=2</value></variable><variable><name>B</name></variable>"
                              "<variable/><variable><name>C</name></variable></environment>";
    const struct {
        std::string fields;
        Texts arguments, environment;
    } cases[] = {
        {"<path>prog</path>" + lists, {"prog", "-a", "-b"}, {"A=1=2", "B="}},
        {"<path>prog</path>", {"prog"}, {}},
        {lists, {}, {}},
    };
    for (const auto& c : cases) {
        const auto read = parse("plugin_params_externType", "<type>extern</type>" + c.fields);
        const auto written = makePacket();
        ASSERT_EQ(written->root().putObject(read, QKLDerivedWrite<QKLPluginParams>(), "params"), 0);

        for (const auto& record : {read, readFrom(*fromXml(toXml(*written)))}) {
            const auto& program = dynamic_cast<const QKLPluginParamsExtern&>(*record);
            EXPECT_EQ(program.type, "extern");
            EXPECT_EQ(program.arguments, c.arguments);
            EXPECT_EQ(program.environment, c.environment);
        }
    }
}

TEST(PluginTypes, ADeclarationBecomesAListedFactoryOrAClearRefusal)
{
    const struct {
        const char *tag, *fields, *logged;
        bool loads;
    } cases[] = {
        {"plugin_params_externType", "<type>extern</type><path>p</path>", "tool plugin was successfully loaded", true},
        {"plugin_params_externType", "<type>extern_single</type><path>p</path>", "successfully loaded", true},
        {"plugin_params_externType", "<type>extern</type>", "plugin type 'extern' needs a program", false},
        {"plugin_paramsType", "<type>extern_single</type><path>p</path>", "'extern_single' needs a program", false},
        {"plugin_paramsType", "<type>odd</type>", "can't initialize d/d.dll, unknown plugin type 'odd'", false},
    };
    for (const auto& c : cases) {
        const LogCapture log;
        QKLPlugin plugin("d/d.dll", "tool");
        EXPECT_EQ(plugin.init(nullptr, parse(c.tag, c.fields).get()), c.loads) << c.fields;
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        EXPECT_EQ(std::ranges::count(QKLOpFactory::getOperatorsList(), "tool", &QKLOpFactory::getID), c.loads);
    }
}

TEST(PluginTypes, TheLastRegistrationWins)
{
    QKLPluginFactory types = getPluginFactory();
    const auto program = parse("plugin_params_externType", "<path>p</path>");
    types.registerClass("extern", [](const std::string& name, const QKLPluginParams& parameters) {
        return getPluginFactory().create("extern", "other " + name, parameters);
    });
    EXPECT_EQ(types.create("extern", "tool", *program)->getID(), "other tool");

    EXPECT_EQ(types.unregisterClass("extern"), 0);
    EXPECT_EQ(types.unregisterClass("extern"), -1);
    EXPECT_FALSE(types.create("extern", "tool", *program));
}

}  // namespace
}  // namespace QKL::Test
