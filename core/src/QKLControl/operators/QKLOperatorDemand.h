#pragma once

#include "QKLControl/operators/QKLOperatorFunctional.h"

namespace QKL {

/// The base of operators that do nothing until a request comes.
class QKLOperatorDemandPrototype : public QKLOperatorFunctionalPrototype {
public:
    void init() override {}
};

}  // namespace QKL
