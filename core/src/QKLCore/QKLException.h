#pragma once

#include <stdexcept>
#include <string>

namespace QKL {

/// A failure with a result code; `what` gives its text.
class QKLException : public std::runtime_error {
public:
    QKLException(int code, const std::string& text) : std::runtime_error(text), m_code(code) {}

    int code() const { return m_code; }

private:
    int m_code;
};

}  // namespace QKL
