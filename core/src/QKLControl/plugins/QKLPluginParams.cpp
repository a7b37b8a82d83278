#include "QKLControl/plugins/QKLPluginParams.h"

#include "QKLMessage/QKLDerivedParsers.h"

namespace QKL {
namespace {

const QKLDerivedParserFactoryT<QKLPluginParams, QKLPluginParams> baseParser(true);

}  // namespace

int QKLPluginParams::Reader::operator()(const QKLMessageIterator& at, QKLPluginParams& parameters) const
{
    parameters.type = at.value(Tag::Type).value_or("");
    return 0;
}

}  // namespace QKL
