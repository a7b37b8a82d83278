/*
 * Offers the sample operator as a plug-in, and ends its waiting `sleep` commands when the plug-in
 * is shut down.
 */
#include "QKLControl/accessers/QKLOperatorFactory.h"
#include "SampleOperator.h"

using namespace QKL;

namespace {

const auto factory = makeRef<QKLOperatorFactory<SampleOperator>>("sample", 0, SampleOperator::QUEUE_LIMIT);

}  // namespace

extern "C" int initQKLPlugIn()
{
    return 0;
}

extern "C" int finiQKLPlugIn()
{
    SampleOperator::wakeSleepers();
    return 0;
}
