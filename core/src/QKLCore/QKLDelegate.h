#pragma once

#include <functional>

namespace QKL {

/// A bound call that may be empty; calling an empty one does nothing and answers a zero result.
template <class Result, class... Args>
class QKLDelegate : public std::function<Result(Args...)> {
    using Function = std::function<Result(Args...)>;

public:
    using Function::Function;

    Result operator()(Args... arguments) const { return *this ? Function::operator()(arguments...) : Result(); }
};

template <class Result, class A>
using QKLDelegate1FreeThreaded = QKLDelegate<Result, A>;

template <class Result, class A, class B>
using QKLDelegate2FreeThreaded = QKLDelegate<Result, A, B>;

}  // namespace QKL
