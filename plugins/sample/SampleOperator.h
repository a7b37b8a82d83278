#pragma once

#include "QKLControl/access/QKLOperatorAsync.h"

namespace QKL {

/// A handful of commands that show what an operator can do, and that give tests and benchmarks something to call.
class SampleOperator : public QKLOperatorAsyncPrototype {
public:
    static constexpr int QUEUE_LIMIT = 1024;

    SampleOperator();

    /// Cuts every `sleep` short, now and from now on, so that the agent need not wait for one when it stops.
    static void wakeSleepers();

private:
    void echo(QKLMessageIterator* request, QKLMessageIterator* reply);
    void sleep(QKLMessageIterator* request, QKLMessageIterator* reply);
    void bulk(QKLMessageIterator* request, QKLMessageIterator* reply);
    void raise(QKLMessageIterator* request, QKLMessageIterator* reply);
    void relay(QKLMessageIterator* request, QKLMessageIterator* reply);

    void refuse(QKLMessageIterator* reply, std::string_view reason);
};

}  // namespace QKL
