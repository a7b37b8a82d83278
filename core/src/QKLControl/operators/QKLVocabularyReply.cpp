#include "QKLControl/operators/QKLVocabularyReply.h"

#include "QKLCommon/QKLLastError.h"
#include "QKLControl/operators/QKLOperatorFunctional.h"

namespace QKL {

namespace {

namespace VocError {
enum : int { CannotOpen = 1301, CannotParse = 1302, NoCategory = 1303, NoParameter = 1304 };
}

// Neither table is ever destroyed: an operator thread may outlive `main`.
const QKLErrorMap& QKLVocErrors = *new QKLErrorMap{
    {VocError::CannotOpen, "Can not open REVeded vocabulary"},
    {VocError::CannotParse, "Can not parse REVeded vocabulary"},
    {VocError::NoCategory, "No such category in REVeded vocabulary"},
    {VocError::NoParameter, "No such parameter in REVeded vocabulary"},
    {ErrorCode::None, ""},
};

const std::map<int, int>& QKLVocErrorCodes = *new std::map<int, int>{
    {VocResult::CannotOpen, VocError::CannotOpen},
    {VocResult::CannotParse, VocError::CannotParse},
    {VocResult::NoCategory, VocError::NoCategory},
    {VocResult::NoParameter, VocError::NoParameter},
    {0, ErrorCode::None},
};

void copyParameters(QKLVocIterator entries, QKLMessageIterator& reply)
{
    for (int missing = entries.firstParameter(); !missing; missing = entries.nextParameter())
        reply.append(Tag::Parameter).appendChildren(entries);
}

void copyCategories(QKLVocIterator entries, QKLMessageIterator& reply)
{
    for (int missing = entries.firstCategory(); !missing; missing = entries.nextCategory())
        reply.append(Tag::Category).appendChildren(entries);
}

int copyNamed(const QKLMessageIterator& request, QKLMessageIterator& reply, const QKLVocPrototype& vocabulary)
{
    for (const auto& name : request.values(Tag::Parameter)) {
        const auto parameter = vocabulary.readParameter(name);
        if (!parameter)
            return VocResult::NoParameter;
        reply.append(Tag::Parameter).appendChildren(*parameter);
    }
    for (const auto& name : request.values(Tag::Category)) {
        const auto category = vocabulary.readCategory(name);
        if (!category)
            return VocResult::NoCategory;
        copyParameters(*category, reply);
        copyCategories(*category, reply);
    }
    return 0;
}

}  // namespace

int copyVocabulary(const QKLMessageIterator& request, QKLMessageIterator reply, const QKLVocPrototype& vocabulary)
{
    if (request.contains(Tag::Parameter) || request.contains(Tag::Category))
        return copyNamed(request, reply, vocabulary);

    const auto whole = vocabulary.read();
    if (!whole)
        return VocResult::CannotOpen;
    copyParameters(*whole, reply);
    if (request.getMessage()->version() >= Version::Categories)
        copyCategories(*whole, reply);
    return 0;
}

void QKLOperatorFunctionalPrototype::getVoc(QKLMessageIterator* request, QKLMessageIterator* reply,
                                            const Ref<QKLVocPrototype>& vocabulary)
{
    const auto source = vocabulary ? vocabulary : QKLVocPrototype::getVoc();
    if (const int result = copyVocabulary(*request, *reply, *source); result != 0)
        addError(reply, QKLVocErrors, QKLVocErrorCodes.at(result), getErrorMessage());
}

}  // namespace QKL
