#include "QKLRequest/QKLInfo.h"

#include "QKLMessage/QKLMessageIterator.h"

#include <algorithm>
#include <map>

namespace QKL {
namespace {

namespace Key {
constexpr std::string_view Translate = "translate";
constexpr std::string_view Info = "info";
constexpr std::string_view Percent = "percent";
constexpr std::string_view State = "state";
}  // namespace Key

/// Placeholders nest, so a small record from a peer could otherwise grow without bound.
constexpr std::size_t MAX_FILLED_SIZE = 64 * 1024;

using Fillings = std::map<std::string_view, std::string>;

Fillings fillingsOf(const std::vector<QKLInfo>& parameters)
{
    Fillings fillings;
    for (const QKLInfo& parameter : parameters) {
        const auto [entry, isFirst] = fillings.try_emplace(parameter.getName());
        entry->second += (isFirst ? "" : ", ") + parameter.toString();
    }
    return fillings;
}

}  // namespace

int QKLInfo::Writer::operator()(QKLMessageIterator& at, const QKLInfo& info) const
{
    at.setString(info.m_text, Tag::Message);
    at.setString(info.m_name, Tag::Name);
    at.setInt(static_cast<int>(info.m_kind), Key::Translate);
    for (const QKLInfo& parameter : info.m_parameters)
        at.append(Tag::Parameter).put(parameter);
    return 0;
}

int QKLInfo::Reader::operator()(const QKLMessageIterator& at, QKLInfo& info) const
{
    const auto text = at.value(Tag::Message);
    if (!text)
        return -1;

    const Kind kind = at.intValue(Key::Translate) == static_cast<int>(Kind::Value) ? Kind::Value : Kind::Message;
    info = QKLInfo(*text, at.value(Tag::Name).value_or(""), kind);
    for (const auto parameter : at.children(Tag::Parameter)) {
        if ((*this)(parameter, info.m_parameters.emplace_back()) != 0)
            return -1;
    }
    return 0;
}

QKLInfo::QKLInfo(std::string_view text, std::string_view name, Kind kind) : m_text(text), m_name(name), m_kind(kind) {}

bool QKLInfo::empty() const
{
    return m_text.empty() && m_parameters.empty();
}

const QKLInfo* QKLInfo::getParameter(std::string_view name) const
{
    const auto found = std::ranges::find(m_parameters, name, &QKLInfo::m_name);
    return found != m_parameters.end() ? &*found : nullptr;
}

std::string QKLInfo::toString() const
{
    if (m_kind == Kind::Value)
        return m_text;

    const Fillings fillings = fillingsOf(m_parameters);
    std::string filled;
    std::string_view rest = m_text;
    while (filled.size() < MAX_FILLED_SIZE) {
        const auto open = rest.find('%');
        const auto close = rest.find('%', open + 1);
        if (close == std::string_view::npos)
            break;
        // A sign that closes no known name may open the next one, as in "50% of %size%".
        const auto filling = fillings.find(rest.substr(open + 1, close - open - 1));
        if (filling == fillings.end()) {
            filled += rest.substr(0, close);
            rest.remove_prefix(close);
        } else {
            filled.append(rest.substr(0, open)).append(filling->second);
            rest.remove_prefix(close + 1);
        }
    }
    return filled.append(rest);
}

void QKLInfo::addToMessage(std::string_view text)
{
    m_text += text;
}

void QKLInfo::addParameter(QKLInfo parameter)
{
    m_parameters.push_back(std::move(parameter));
}

void QKLInfo::setParameter(QKLInfo parameter)
{
    std::erase_if(m_parameters, [&](const QKLInfo& old) { return old.m_name == parameter.m_name; });
    addParameter(std::move(parameter));
}

QKLEnvInfo::QKLEnvInfo(const QKLEID& eid, std::string_view name) : QKLInfo("%eid%", name)
{
    addParameter(QKLInfo(eid.toString(), "eid", Kind::Value));
}

int QKLRequestProgressData::Writer::operator()(QKLMessageIterator& at, const QKLRequestProgressData& progress) const
{
    at.put(progress.info, Key::Info);
    at.setString(progress.operation, Tag::Operation);
    at.setInt(progress.percent, Key::Percent);
    at.setInt(static_cast<int>(progress.state), Key::State);
    at.setInt(progress.code, Tag::Code);
    for (const QKLEID& eid : progress.environments)
        at.append(Tag::EID).put(eid);
    return 0;
}

int QKLRequestProgressData::Reader::operator()(const QKLMessageIterator& at, QKLRequestProgressData& progress) const
{
    if (at.getObject(progress.info, QKLInfo::Reader(), Key::Info) != 0)
        return -1;

    progress.operation = at.value(Tag::Operation).value_or("");
    progress.percent = at.intValue(Key::Percent).value_or(NO_PERCENT);
    progress.state = static_cast<ProgressState>(at.intValue(Key::State).value_or(0));
    progress.code = at.intValue(Tag::Code).value_or(0);
    progress.environments.clear();
    for (const auto entry : at.children(Tag::EID)) {
        if (entry.getObject(progress.environments.emplace_back(), QKLEID::Reader()) != 0)
            return -1;
    }
    return 0;
}

}  // namespace QKL
