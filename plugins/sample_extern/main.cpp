// The sample operator as an external program. The agent starts one for each instance, with the pipe on standard
// input and output. The declaration gives it one argument: the name under which clients address it.
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLControl/accessers/QKLOperatorFactory.h"
#include "QKLControl/accessers/QKLStartOperator.h"
#include "QKLEnvironment/QKLConfiguration.h"
#include "QKLEnvironment/QKLOptionsFileSerializer.h"
#include "sample/SampleOperator.h"

#include <unistd.h>

#include <iostream>

using namespace QKL;

int main(int argc, char** argv)
{
    const auto options = argc == 2 ? QKLOptionsFileSerializer::read(argv[1]) : std::nullopt;
    if (!options || options->arguments().size() != 1) {
        std::cerr << "sample_extern: this program is started by an agent, as the plug-in of that name\n";
        return EXIT_PLUGIN_NOT_LOADED;
    }

    setConfigAgentRoot(options->value(QKLProgramOptions::AGENT_ROOT).value_or(""));
    QKLConfiguration configuration;
    if (configuration.readFromFile(getConfigurationFile()) != 0)
        return EXIT_PLUGIN_NOT_LOADED;
    QKLConfiguration::setLocalConfig(*configuration.getMessage());

    const std::string name = options->arguments().front();
    const auto factory = makeRef<QKLOperatorFactory<SampleOperator>>(name.c_str());
    const int result =
        startOperator(name.c_str(), makeHandle(STDIN_FILENO), makeHandle(STDOUT_FILENO), configuration.getMessage());
    return result == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
