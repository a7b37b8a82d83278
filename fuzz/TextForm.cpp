/*
 * Checks the input as a packet in text form, ended by the zero byte added here.
 */
#include "RoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const char* data, std::size_t size)
{
    QKL::Fuzz::checkPacket(std::string(data, size) + '\0');
    return 0;
}
