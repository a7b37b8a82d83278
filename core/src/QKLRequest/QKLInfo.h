#pragma once

#include "QKLEnvironment/QKLEID.h"

#include <string>
#include <string_view>
#include <vector>

namespace QKL {

/// A text for people with named parameters, which fill its "%name%" placeholders; each parameter is such a record
/// itself. In a message: `message`, `name`, `translate` and one `parameter` each.
class QKLInfo {
public:
    struct Writer : QKLWriterTraits {
        int operator()(QKLMessageIterator& at, const QKLInfo& info) const;
    };
    struct Reader {
        int operator()(const QKLMessageIterator& at, QKLInfo& info) const;
    };

    /// A message is wording that a client may translate; a value is shown as it is.
    enum class Kind { Value = 0, Message = 1 };

    QKLInfo() = default;
    explicit QKLInfo(std::string_view text, std::string_view name = {}, Kind kind = Kind::Message);

    bool empty() const;
    const std::string& getMessage() const { return m_text; }
    const std::string& getName() const { return m_name; }
    /// The first parameter of that name, or null.
    const QKLInfo* getParameter(std::string_view name) const;
    /// The text with its placeholders filled; several parameters of one name are joined by commas.
    std::string toString() const;

    void addToMessage(std::string_view text);
    void addParameter(QKLInfo parameter);
    /// Replaces the parameters of the same name.
    void setParameter(QKLInfo parameter);

private:
    std::string m_text;
    std::string m_name;
    Kind m_kind = Kind::Message;
    std::vector<QKLInfo> m_parameters;
};

/// The record that names an environment; it has the parameter "eid".
class QKLEnvInfo : public QKLInfo {
public:
    explicit QKLEnvInfo(const QKLEID& eid, std::string_view name = "env");
};

enum class ProgressState { None = 0, Started = 1, InProgress = 2, Succeeded = 3, Failed = 4 };

/// In a message: `info`, `operation`, `percent`, `state`, `code` and one `eid` for each environment.
struct QKLRequestProgressData {
    struct Writer : QKLWriterTraits {
        int operator()(QKLMessageIterator& at, const QKLRequestProgressData& progress) const;
    };
    struct Reader {
        int operator()(const QKLMessageIterator& at, QKLRequestProgressData& progress) const;
    };

    static constexpr int NO_PERCENT = -1;

    explicit QKLRequestProgressData(std::string_view text = {}) : info(text) {}

    QKLInfo info;
    std::string operation;
    int percent = NO_PERCENT;
    ProgressState state = ProgressState::None;
    int code = 0;
    QKLEIDList environments;
};

}  // namespace QKL
