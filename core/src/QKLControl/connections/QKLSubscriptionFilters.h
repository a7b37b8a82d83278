#pragma once

#include "QKLEnvironment/QKLVocabulary.h"
#include "QKLSecurity/QKLToken.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace QKL {

/// Which events a client may see. The table never changes, and all connections share it.
class QKLSubscriptionFilters {
public:
    struct SubscriptionFilter {
        std::string path;           ///< from one event to the EID that it is about
        std::vector<Right> rights;  ///< what the client needs there, unless it has them on the agent itself
    };

    /// What one client sees of a message.
    struct View {
        bool whole = false;
        QKLMessageHolder part;  ///< else a copy that holds only the visible events; null when there are none
    };

    /// The built-in filters and those of the agent's vocabulary, which may be null.
    explicit QKLSubscriptionFilters(Ref<QKLVocMap> vocabulary);
    /// The filters that hold now. Safe on any thread.
    static std::shared_ptr<const QKLSubscriptionFilters> load();

    /// `clientID` is the name by which the client is addressed: a copy of the log that also names it is its own.
    View viewOf(const QKLMessage& message, const QKLToken& client, std::string_view clientID) const;
    /// Whether `viewOf` may keep from a client, or trim, a message whose only target is `clientID`, as are its replies.
    bool screensMessagesTo(std::string_view clientID) const;
    /// Whether no filter keeps an event of that name from the client.
    bool showsAll(std::string_view name, const QKLToken& client) const;

private:
    void readFilter(const QKLVocIterator& parameter);

    Ref<QKLVocMap> m_vocabulary;
    std::map<std::string, SubscriptionFilter, std::less<>> m_filters;
};

}  // namespace QKL
