#include "QKLConnection/QKLBell.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <system_error>

namespace QKL {

QKLBell::QKLBell() : m_handle(makeHandle(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)))
{
    if (!m_handle->isValid())
        throw std::system_error(errno, std::generic_category(), "cannot make an event loop");
}

// `ring` and `fallAsleep` each raise their own flag before they read the other's, so no ring slips between them.

void QKLBell::ring()
{
    m_rung.exchange(true);
    if (m_asleep.exchange(false))
        eventfd_write(m_handle->getHandle(), 1);
}

bool QKLBell::fallAsleep()
{
    m_asleep = true;
    return !m_rung;
}

void QKLBell::wakeUp()
{
    m_asleep = false;
    m_rung.exchange(false);
}

void QKLBell::silence()
{
    eventfd_t rings = 0;
    eventfd_read(m_handle->getHandle(), &rings);
}

}  // namespace QKL
