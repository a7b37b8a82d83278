#pragma once

#include "QKLCommon/QKLLastError.h"
#include "QKLControl/accessers/QKLAccesserExtern.h"
#include "QKLControl/plugins/QKLPluginParams.h"

namespace QKL {

/// The factory of an operator whose instances are child processes, behind a pool or a single accesser.
template <class Accesser, class Executer = QKLExternProgramExecuter>
class QKLExternOpFactory : public QKLOpFactory {
public:
    QKLExternOpFactory(const char* name, int queueLimit, int normalLimit, int heavyLimit, int urgentLimit)
        : QKLOpFactory(name, queueLimit),
          m_normalLimit(normalLimit),
          m_heavyLimit(heavyLimit),
          m_urgentLimit(urgentLimit)
    {
    }

    /// Null: there is no operator object in this process.
    Ref<QKLOperatorPrototype> newOperator() override { return nullptr; }

    Ref<QKLAccesserPrototype> newAccesser(const Ref<QKLOperatorPrototype>& owner) override
    {
        return makeRef<QKLAccesserExternPrototype<Accesser, Executer>>(&m_executer, owner, this, m_normalLimit,
                                                                       m_heavyLimit, m_urgentLimit);
    }

protected:
    Executer m_executer;

private:
    const int m_normalLimit;
    const int m_heavyLimit;
    const int m_urgentLimit;
};

/// That of a plug-in which is declared with a program.
template <class Accesser>
class QKLExternPluginFactory : public QKLExternOpFactory<Accesser> {
public:
    static constexpr int QUEUE_LIMIT = 10;
    static constexpr int NORMAL_LIMIT = 10;
    static constexpr int HEAVY_LIMIT = 20;
    static constexpr int URGENT_LIMIT = 4;

    QKLExternPluginFactory(const char* name, const QKLPluginParamsExtern& parameters)
        : QKLExternOpFactory<Accesser>(name, QUEUE_LIMIT, NORMAL_LIMIT, HEAVY_LIMIT, URGENT_LIMIT)
    {
        this->m_executer = QKLExternProgramExecuter(parameters);
    }

    /// Null, with the last error text set, when the parameters name no program.
    static Ref<QKLOpFactory> createInstance(const std::string& name, const QKLPluginParams& parameters)
    {
        const auto* program = dynamic_cast<const QKLPluginParamsExtern*>(&parameters);
        if (program && !program->arguments.empty())
            return makeRef<QKLExternPluginFactory>(name.c_str(), *program);

        setErrorMessage("plugin type '%s' needs a program: give %s params of the type %s, with a path", parameters.type,
                        name, QKLPluginParamsExtern::Writer::getStrTypeID());
        return nullptr;
    }
};

}  // namespace QKL
