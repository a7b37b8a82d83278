#pragma once

#include "QKLControl/operators/QKLOperator.h"

#include <string>
#include <vector>

namespace QKL {

/// Makes the instances of one operator, and the accesser in front of them. A factory lives on the heap.
class QKLOpFactory : public virtual QKLRefCounter {
public:
    static constexpr int DEFAULT_QUEUE_LIMIT = 32;

    /// A factory that is listed for as long as it lives: the director gives it an accesser.
    QKLOpFactory(const char* id, int queueLimit);
    /// One that is not listed.
    explicit QKLOpFactory(const char* id);
    ~QKLOpFactory() override;

    /// Called on the thread that is to run the instance.
    virtual Ref<QKLOperatorPrototype> newOperator() = 0;
    virtual Ref<QKLAccesserPrototype> newAccesser(const Ref<QKLOperatorPrototype>& owner) = 0;

    const std::string& getID() const { return m_id; }
    void setID(const std::string& id) { m_id = id; }
    int getQueueLimit() const { return m_queueLimit; }

    /// The listed factories, oldest first. Only for the thread that loads and unloads libraries.
    static std::vector<QKLOpFactory*>& getOperatorsList();

private:
    int m_queueLimit;
    std::string m_id;
    const bool m_listed;
};

}  // namespace QKL
