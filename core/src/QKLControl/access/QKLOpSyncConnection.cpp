#include "QKLControl/access/QKLOpSyncConnection.h"

namespace QKL {

QKLOpSyncConnectionPrototype::QKLOpSyncConnectionPrototype(std::string host, Ref<QKLOperatorFunctionalPrototype> caller)
    : m_operator(std::move(caller)), m_host(std::move(host))
{
    setConnected(m_operator != nullptr);
}

int QKLOpSyncConnectionPrototype::send(QKLMessage* request, std::string& id)
{
    QKLMessageHolder held(request);
    prepare(*request, id);
    request->setOrigin(m_operator->getID());
    if (m_muteProgress)
        request->setReportProgress(false);
    if (auto root = request->root(); !m_host.empty() && !root.contains(Tag::Dst))
        root.append(Tag::Dst).append(Tag::Host, m_host);

    m_operator->post(held.release());
    return 0;
}

int QKLOpSyncConnectionPrototype::waitData()
{
    auto reply = m_operator->waitForIncoming([this](const QKLMessage& message) { return awaits(message); });
    return reply ? queueMessage(reply.release()) : -1;
}

}  // namespace QKL
