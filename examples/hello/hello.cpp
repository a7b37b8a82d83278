/*
 * Registers an operator named `hello` with a single command, `greet`, which answers with "Hello, "
 * and the name in the request, or "Hello, world!" if there is none.
 */
#include <QKLControl/accessers/QKLOperatorFactory.h>
#include <QKLControl/operators/QKLOperatorFunctional.h>

using namespace QKL;

class Hello : public QKLOperatorFunctionalPrototype {
public:
    Hello() { m_commands = {{"greet", &Hello::greet}}; }

    void greet(QKLMessageIterator* request, QKLMessageIterator* reply)
    {
        const std::string name(request->value("name").value_or("world"));
        reply->append("greeting", "Hello, " + name + "!");
    }
};

const auto factory = makeRef<QKLOperatorFactory<Hello>>("hello");

extern "C" int initQKLPlugIn()
{
    return 0;
}
