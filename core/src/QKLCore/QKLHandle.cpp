#include "QKLCore/QKLHandle.h"

#include <boost/smart_ptr/make_shared.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace QKL {

QKLHandle::~QKLHandle()
{
    // A handle often goes out of scope between a failure and the report of its number.
    const int error = errno;
    if (m_descriptor != INVALID)
        close(m_descriptor);
    errno = error;
}

int QKLHandle::closeOnFork(bool close)
{
    return fcntl(m_descriptor, F_SETFD, close ? FD_CLOEXEC : 0);
}

QKLHandlePtr makeHandle(int descriptor)
{
    return boost::make_shared<QKLHandle>(descriptor);
}

}  // namespace QKL
