#pragma once

#include "QKLConnection/QKLEventLoop.h"
#include "QKLControl/operators/QKLEventMessage.h"
#include "QKLControl/operators/QKLRequestEvent.h"
#include "QKLEnvironment/QKLEID.h"
#include "QKLMessage/QKLMessageHolder.h"

#include <string>
#include <string_view>

namespace QKL {

class QKLAccesserPrototype;

/// How `post` and `send` write to a pipe: as the accesser was told, queued on the loop, or at once.
namespace Write {
constexpr int Default = -1;
constexpr int Queued = 0;
constexpr int Direct = 1;
}  // namespace Write

/// The root of every operator. An operator is reached only through an accesser, sends all it produces through
/// `post`, and belongs to the thread of its event loop.
class QKLOperatorPrototype : public virtual QKLRefCounter {
public:
    explicit QKLOperatorPrototype(std::string id = {});
    ~QKLOperatorPrototype() override;

    virtual void initAccesser(const Ref<QKLAccesserPrototype>& accesser);
    virtual std::string& getID();
    /// Also drops the configuration, whose sections are found by id.
    virtual void setID(const std::string& id);
    /// A new packet from this operator with an empty `data` and no flags, which the caller owns.
    virtual QKLMessage* genPacket(const std::string& target, int priority, const std::string& id, int version);
    /// The start-up work of a derived operator.
    virtual void init();
    /// Runs `init` and joins the auditor, so that events raised on this thread are posted.
    virtual void initAll();
    /// Takes the message, stamps it with the time and (a request) the current token, and hands it to the accesser.
    virtual void post(QKLMessage* message, int write = Write::Default);
    /// Takes a message that came through `accesser`, which may be null.
    virtual void handleIncoming(QKLMessage* message, const Ref<QKLAccesserPrototype>& accesser) = 0;
    /// An accesser's report on a request that this operator gave it. The message stays the caller's.
    virtual void notify(QKLMessage* message, RequestEvent event, const std::string& text);
    /// `accesser` has finished. When it is the operator's own, a loop that the operator owns stops.
    virtual void disconnect(const Ref<QKLAccesserPrototype>& accesser);
    /// Keeps a copy; null leaves the operator without configuration.
    virtual void setConfiguration(const QKLMessage* configuration);
    /// Re-reads the configuration; anything but 0 rejects it.
    virtual int reconfigure();

    void setNamespace(const std::string& name) { m_namespaceName = name; }
    void setNamespace(int id) { m_namespaceID = static_cast<Namespace>(id); }
    /// Makes the cursor create its elements in this operator's namespace, if it has one.
    void applyNamespace(QKLMessageIterator& at) const;

    /// An operator that runs on its owner's loop does not own it, and so never stops it.
    void setEventLoop(const Ref<QKLEventLoopPrototype>& loop, bool owned = true);
    const Ref<QKLEventLoopPrototype>& getEventLoop() const { return m_loop; }
    bool ownsLoop() const { return m_ownsLoop; }
    void tellLoopToStop() const;

    const Ref<QKLAccesserPrototype>& getAccesser() const { return m_Accesser; }
    /// Null when there is none. It is gone after the next `setConfiguration`.
    const QKLMessage* getConfigurationMessage() const { return m_configuration.get(); }
    const QKLEID& getEID() const { return m_eid; }
    bool isSingle() const { return m_single; }

protected:
    /// Reads the EID from the configuration unless it is known. With `writeMapping`, also enters the agent's own
    /// route there, and says whether it did.
    bool updateEID(bool writeMapping);
    QKLMessage* createRestartEvent();
    /// Blocks until the accesser has one more message; nothing when none can come.
    QKLMessageHolder receive();

    Ref<QKLAccesserPrototype> m_Accesser;
    std::string m_id;
    QKLMessageHolder m_configuration;

private:
    template <class Base>
    class Broadcaster;

    void leaveAuditor();

    // The small members come last, so that every client's two operators leave no gaps.
    std::string m_namespaceName;
    Ref<QKLEventLoopPrototype> m_loop;
    Ref<QKLReceiver<QKLEvent>> m_broadcaster;
    QKLEID m_eid;
    Namespace m_namespaceID = Namespace::None;
    bool m_ownsLoop = true;

protected:
    bool m_single = false;  ///< the only instance of its operator, which announces each start
};

}  // namespace QKL
