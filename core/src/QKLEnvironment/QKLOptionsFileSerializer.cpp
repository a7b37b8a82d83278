#include "QKLEnvironment/QKLOptionsFileSerializer.h"

#include "QKLMessage/QKLPackets.h"

namespace QKL {

namespace {
constexpr std::string_view OPTION = "option";
}

int QKLOptionsFileSerializer::write(const std::string& path, const QKLProgramOptions& options)
{
    const QKLMessageHolder file = makePacket();
    QKLMessageIterator body = file->body();
    for (const auto& entry : options.entries()) {
        QKLMessageIterator option = body.append(OPTION);
        option.append(Tag::Name, entry.name);
        option.append(Tag::Value, entry.value);
    }
    return file->saveFile(path);
}

std::optional<QKLProgramOptions> QKLOptionsFileSerializer::read(const std::string& path)
{
    const QKLMessageHolder file = makePacket();
    if (file->loadFile(path) != 0)
        return std::nullopt;

    QKLProgramOptions options;
    for (const QKLMessageIterator option : file->body().children(OPTION))
        options.addEntry(option.value(Tag::Name).value_or(""), option.value(Tag::Value).value_or(""));
    return options;
}

}  // namespace QKL
