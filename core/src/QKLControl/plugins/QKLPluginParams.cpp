#include "QKLControl/plugins/QKLPluginParams.h"

#include "QKLControl/accessers/QKLExternProgramExecuter.h"
#include "QKLMessage/QKLDerivedParsers.h"

#include <span>

namespace QKL {
namespace {

const QKLDerivedParserFactoryT<QKLPluginParams, QKLPluginParams> baseParser(true);
const QKLDerivedParserFactoryT<QKLPluginParamsExtern, QKLPluginParams> externParser(false);

}  // namespace

int QKLPluginParams::Reader::operator()(const QKLMessageIterator& at, QKLPluginParams& parameters) const
{
    parameters.type = at.value(Tag::Type).value_or("");
    return 0;
}

int QKLPluginParams::Writer::operator()(QKLMessageIterator& at, const QKLPluginParams& parameters) const
{
    return at.in(Namespace::None).setString(parameters.type, Tag::Type);
}

int QKLPluginParamsExtern::Reader::operator()(const QKLMessageIterator& at, QKLPluginParamsExtern& parameters) const
{
    if (QKLPluginParams::Reader()(at, parameters) != 0)
        return -1;
    const std::string_view program = at.value(Tag::Path).value_or("");
    if (program.empty())
        return 0;

    parameters.arguments.emplace_back(program);
    if (const auto list = at.child(Tag::Arguments))
        std::ranges::move(list->values(Tag::Argument), std::back_inserter(parameters.arguments));

    const auto variables = at.child(Tag::Environment);
    if (!variables)
        return 0;
    for (const QKLMessageIterator variable : variables->children(Tag::Variable)) {
        const auto name = variable.value(Tag::Name);
        if (!name)
            break;
        parameters.environment.push_back(formatText("%s=%s", *name, variable.value(Tag::Value).value_or("")));
    }
    return 0;
}

int QKLPluginParamsExtern::Writer::operator()(QKLMessageIterator& at, const QKLPluginParamsExtern& parameters) const
{
    QKLPluginParams::Writer()(at, parameters);
    if (parameters.arguments.empty())
        return 0;

    QKLMessageIterator fields = at.in(Namespace::None);
    fields.append(Tag::Path, parameters.arguments.front());
    QKLMessageIterator arguments = fields.append(Tag::Arguments);
    for (const std::string& argument : std::span(parameters.arguments).subspan(1))
        arguments.append(Tag::Argument, argument);

    QKLMessageIterator variables = fields.append(Tag::Environment);
    for (const std::string_view entry : parameters.environment) {
        const std::size_t sign = entry.find('=');
        QKLMessageIterator variable = variables.append(Tag::Variable);
        variable.append(Tag::Name, entry.substr(0, sign));
        variable.append(Tag::Value, sign == entry.npos ? "" : entry.substr(sign + 1));
    }
    return 0;
}

QKLExternProgramExecuter::QKLExternProgramExecuter(const QKLPluginParamsExtern& parameters)
    : QKLExternProgramExecuter(parameters.arguments, parameters.environment)
{
}

}  // namespace QKL
