#include "RoundTrip.h"

#include <boost/endian/buffers.hpp>

extern "C" int LLVMFuzzerTestOneInput(const char* data, std::size_t size)
{
    const std::string input(data, size);
    QKL::Fuzz::checkPacket('\xC1' + input);

    // Random bytes hardly ever get the length right, so try them behind a true one as well.
    const boost::endian::big_uint32_buf_t length(static_cast<std::uint32_t>(size));
    QKL::Fuzz::checkPacket('\xC1' + std::string(length.data(), length.data() + sizeof length) + input);
    return 0;
}
