#pragma once

#include "QKLControl/director/QKLDirector.h"

namespace QKL {

/// The director of an agent that may belong to a group and may have a compatibility module beside it. It announces
/// its start and each new configuration; as a master it subscribes, on every slave that it has a link to, to what
/// is subscribed to here under the agent's own token, and opens a link for that to a slave that starts.
class QKLGenDirectorPrototype : public QKLDirectorPrototype {
public:
    QKLGenDirectorPrototype(const std::string& name, const Ref<QKLEventLoopPrototype>& loop);

    /// The start-up event follows on the loop's first pass.
    int loadAll(QKLMessage* configuration) override;
    int reconfigure() override;
    void handleIncoming(QKLMessage* message, const Accesser& accesser) override;
    void disconnect(const Accesser& accesser) override;
    int subscribe(QKLMessageIterator* request, QKLMessageIterator* reply, int mode) override;

    using QKLDirectorPrototype::remoteMessage;
    Accesser remoteMessage(QKLMessage* message, const Accesser& accesser, const std::string& destination,
                           const QKLConnectionInfo& route) override;

protected:
    /// A request for one of the module's operators goes there. The sender of a one-way message that found no
    /// recipient is told that it is gone.
    void defaultHandle(QKLMessage* message, const Accesser& accesser,
                       const std::vector<routingError_t>& errors) override;
    int cancelInternal(QKLMessage* request, const std::string& id, const std::string& origin, const std::string& target,
                       bool global, int& code) override;
    bool maySubscribe(std::string_view name) const override;
    void closeLinks() override;

private:
    using Names = std::vector<std::string>;

    /// True for every agent but the master of a group.
    bool isOnManaged() const;
    void announceStartup();
    void sendStartupToMaster(const QKLConnectionInfo& route);
    QKLMessageHolder createStartupEvent() const;

    int subscribeOnMaster(QKLMessageIterator* request, QKLMessageIterator* reply, int mode);
    /// Sends each slave that has a link the command for these names.
    void tellSlaves(const Names& names, Tag command);
    void resubscribeOn(const QKLEID& slave);
    void adoptKeptTargets(QKLMessage& message) const;
    /// Sorted, and each once.
    Names getInternalSubscriptionNames() const;
    std::vector<Accesser> getSlaveAccessers() const;

    void createCompatAccesser(const QKLMessage* request, std::string_view subscription);
    /// False when the message is still to be answered.
    bool offerToCompat(const QKLMessage& message, const Accesser& accesser);

    Accesser m_compatAccesser;  ///< made on first need, and not in the table of accessers
};

}  // namespace QKL
