#include "QKLRequest/QKLErrorData.h"

#include "QKLMessage/QKLMessageIterator.h"

#include <mutex>
#include <vector>

namespace QKL {
namespace {

thread_local QKLRequestErrorData lastError;

struct Registry {
    std::mutex mutex;
    std::vector<const QKLErrorMap*> tables;
};

/// Never destroyed: detached threads may format errors while the process exits.
Registry& registry()
{
    static auto& instance = *new Registry;
    return instance;
}

const char* rowOf(const QKLErrorMap& table, int code)
{
    const auto row = table.find(code);
    return row != table.end() ? row->second : nullptr;
}

const char* findText(const QKLErrorMap& preferred, int code)
{
    if (const char* text = rowOf(preferred, code))
        return text;
    const std::lock_guard lock(registry().mutex);
    for (const QKLErrorMap* table : registry().tables) {
        if (const char* text = rowOf(*table, code))
            return text;
    }
    return nullptr;
}

}  // namespace

int QKLRequestErrorData::Writer::operator()(QKLMessageIterator& at, const QKLRequestErrorData& error) const
{
    at.setInt(error.code, Tag::Code);
    return at.setString(error.text, Tag::Message);
}

int QKLRequestErrorData::Reader::operator()(const QKLMessageIterator& at, QKLRequestErrorData& error) const
{
    const auto code = at.intValue(Tag::Code);
    if (!code)
        return -1;
    error = {*code, std::string(at.value(Tag::Message).value_or(""))};
    return 0;
}

void setLastErrorData(QKLRequestErrorData error)
{
    lastError = std::move(error);
}

QKLRequestErrorData getLastErrorData()
{
    return lastError;
}

void addErrorMap(const QKLErrorMap& table)
{
    const std::lock_guard lock(registry().mutex);
    registry().tables.push_back(&table);
}

void vformatError(const QKLErrorMap& table, int code, std::string* text, QKLFormatArgs arguments)
{
    const char* format = findText(table, code);
    *text = format ? vformatText(format, arguments) : formatText("Unknown error %d", code);
}

}  // namespace QKL
