// A plug-in that tests copy under many names. The copy NAME.dll brings the operator NAME and notes what happens to
// it in the root's file `journal`. With a file NAME.needs beside it, it starts only once the journal has that text.
#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLControl/accessers/QKLOperatorFactory.h"
#include "QKLControl/operators/QKLOperatorFunctional.h"

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace QKL;

std::filesystem::path ownFile()
{
    Dl_info library{};
    dladdr(reinterpret_cast<void*>(&ownFile), &library);
    return library.dli_fname;
}

std::string journal()
{
    return QKLInstanceFolders::install().leaf("journal");
}

void note(const std::string& what)
{
    std::ofstream(journal(), std::ios::app) << what + " " + ownFile().stem().string() + ";";
}

class JournalOperator : public QKLOperatorFunctionalPrototype {
public:
    JournalOperator() { m_commands = {{"hello", &JournalOperator::hello}, {"linger", &JournalOperator::linger}}; }

private:
    void hello(QKLMessageIterator*, QKLMessageIterator* reply) { addOk(reply); }

    /// Runs until the journal says "enough".
    void linger(QKLMessageIterator*, QKLMessageIterator*)
    {
        note("linger");
        while (readFile(journal()).value_or("enough").find("enough") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

const auto factory = makeRef<QKLOperatorFactory<JournalOperator>>(ownFile().stem().c_str());

}  // namespace

extern "C" int initQKLPlugIn()
{
    const auto needed = readFile(ownFile().replace_extension(".needs"));
    const bool ready = readFile(journal()).value_or("").find(needed.value_or("")) != std::string::npos;
    note(ready ? "init" : "fail");
    return ready ? 0 : -1;
}

extern "C" int finiQKLPlugIn()
{
    note("fini");
    return 0;
}
