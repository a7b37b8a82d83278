/*
 * Turns the kernel's inotify reports on a folder into a counter that callers compare with the
 * value they saw last. Watches are looked up by loop and folder in a registry, which also keeps
 * them alive. Opening one joins the loop, whose turns then read the events, though asking for the
 * counter reads them too. A watch that breaks, or whose loop abandons it, takes itself out of the
 * registry.
 */
#include "QKLConnection/QKLFolderWatch.h"

#include "QKLConnection/QKLLoopCore.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace QKL {
namespace {

// Creations are left out, since they cannot make an entry disappear. The last two concern the
// watched folder itself.
constexpr std::uint32_t GONE = IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

class QKLFolderWatch::Worker final : public QKLLoopWorker {
public:
    using Key = std::pair<const QKLEventLoopPrototype*, std::string>;

    explicit Worker(QKLFolderWatch& owner) : QKLLoopWorker(owner) {}

    /// The watches of all loops, each held until its loop is cleared.
    static std::map<Key, Ref<QKLFolderWatch>>& registry()
    {
        // Allocated and never destroyed, so it stays usable while other static objects are being
        // destroyed at exit.
        static auto& watches = *new std::map<Key, Ref<QKLFolderWatch>>;
        return watches;
    }
    static std::mutex& mutex()
    {
        static auto& mutex = *new std::mutex;
        return mutex;
    }

    bool open(const Ref<QKLEventLoopPrototype>& loop, Key key)
    {
        // Must not block: `readEvents` reads until nothing is left, and a blocking descriptor
        // would stop the whole loop there.
        const int descriptor = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (descriptor < 0)
            return false;
        m_handle = makeHandle(descriptor);
        // With `IN_ONLYDIR` this also fails for a path that is not a folder.
        if (inotify_add_watch(descriptor, key.second.c_str(), GONE | IN_ONLYDIR) < 0)
            return false;
        setLoop(loop);
        if (!join())
            return false;
        m_watch.emplace(poller(), *this);
        // The loop has been joined by now, so a failure has to undo that as well.
        if (m_watch->watch(m_handle, QKLWatch::READABLE) != 0) {
            m_watch.reset();
            const auto held = leave();
            return false;
        }
        m_key = std::move(key);
        return true;
    }

    std::uint64_t changes()
    {
        if (m_watch && m_watch->takeEvents() != 0)
            readEvents();  // it may not have had its turn yet in this pass
        // Tested again because `readEvents` may just have retired the watch. If that happened at
        // 7, this call gives 8 and the next 9.
        return m_watch ? m_changes : ++m_changes;
    }

private:
    void serve() override
    {
        if (m_watch && m_watch->takeEvents() != 0)
            readEvents();
    }

    void abandon() override { retire(); }

    /// From now on only the disk tells, and whoever asks next gets a new watch.
    void retire()
    {
        m_watch.reset();
        m_handle.reset();
        // Declared before the lock and so released after it: a last reference that it may hold is
        // not dropped while the mutex is locked.
        const auto held = leave();
        setLoop(nullptr);

        const std::lock_guard lock(mutex());
        // The comparison with this worker protects a newer watch that may be registered under the
        // same key.
        if (const auto found = registry().find(m_key);
            found != registry().end() && found->second->m_worker.get() == this)
            registry().erase(found);
    }

    void readEvents()
    {
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t size = read(m_handle->getHandle(), events, sizeof events);
            if (size <= 0)
                break;
            // Counts reads, not events: three removals that arrive in one read raise it by one,
            // which is enough for a caller that looks for a difference.
            ++m_changes;
            for (ssize_t at = 0; at < size;) {
                const auto& event = *reinterpret_cast<const inotify_event*>(events + at);
                // Retiring closes the handle and drops the watch, so the loop has to be left at
                // once.
                if (event.mask & (IN_IGNORED | IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF))
                    return retire();  // the folder is gone, or news were lost
                // Records vary in length, as `len` covers the name with its padding: a 16-byte
                // header with 16 name bytes moves on by 32.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            }
        }
    }

    QKLHandlePtr m_handle;
    std::optional<QKLWatch> m_watch;
    Key m_key;
    std::uint64_t m_changes = 0;
};

QKLFolderWatch::QKLFolderWatch() : m_worker(std::make_unique<Worker>(*this)) {}

QKLFolderWatch::~QKLFolderWatch() = default;

Ref<QKLFolderWatch> QKLFolderWatch::of(const Ref<QKLEventLoopPrototype>& loop, const std::string& folder)
{
    if (!loop || folder.empty())
        return nullptr;
    Worker::Key key(loop.get(), folder);
    // The map is shared by the threads of all loops, so the lock covers the search, the opening
    // and the insertion.
    const std::lock_guard lock(Worker::mutex());
    auto& watches = Worker::registry();
    if (const auto found = watches.find(key); found != watches.end())
        return found->second;

    Ref<QKLFolderWatch> watch(new QKLFolderWatch);
    // A failure is not remembered, so the next request tries again.
    if (!watch->m_worker->open(loop, key))
        return nullptr;
    watches.emplace(std::move(key), watch);
    return watch;
}

std::uint64_t QKLFolderWatch::changes()
{
    return m_worker->changes();
}

}  // namespace QKL
