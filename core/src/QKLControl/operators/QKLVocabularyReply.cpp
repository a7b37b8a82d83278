#include "QKLControl/operators/QKLVocabularyReply.h"

#include "QKLCommon/QKLLastError.h"
#include "QKLControl/operators/QKLErrors.h"
#include "QKLControl/operators/QKLOperatorFunctional.h"
#include "QKLControl/operators/QKLReplySinks.h"
#include "QKLMessage/QKLPackets.h"

#include <map>
#include <string>
#include <utility>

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

/// What one name asks for, copied into a message of its own.
struct Copy {
    QKLMessageHolder entries;  ///< below its root
    std::size_t size = 0;      ///< that they add to a binary packet
};

int copyNamed(const QKLMessageIterator& request, QKLMessageIterator& reply, const QKLVocPrototype& vocabulary,
              std::size_t budget)
{
    // A request may name one entry a million times: each is read and measured once.
    std::map<std::pair<Tag, std::string>, Copy> copies;
    const auto copyEach = [&](Tag kind, int missing) {
        for (auto& name : request.values(kind)) {
            const auto [entry, isNew] = copies.try_emplace({kind, std::move(name)});
            Copy& copy = entry->second;
            if (isNew) {
                const std::string& wanted = entry->first.second;
                copy.entries = makePacket();
                auto at = copy.entries->root();
                const std::size_t empty = copy.entries->binarySize();
                if (kind == Tag::Parameter) {
                    const auto parameter = vocabulary.readParameter(wanted);
                    if (!parameter)
                        return missing;
                    at.append(Tag::Parameter).appendChildren(*parameter);
                } else {
                    const auto category = vocabulary.readCategory(wanted);
                    if (!category)
                        return missing;
                    copyParameters(*category, at);
                    copyCategories(*category, at);
                }
                copy.size = copy.entries->binarySize() - empty;
            }
            if (copy.size > budget)
                return VOCABULARY_TOO_LARGE;
            budget -= copy.size;
            reply.appendChildren(copy.entries->root());
        }
        return 0;
    };
    if (const int result = copyEach(Tag::Parameter, VocResult::NoParameter); result != 0)
        return result;
    return copyEach(Tag::Category, VocResult::NoCategory);
}

}  // namespace

int copyVocabulary(const QKLMessageIterator& request, QKLMessageIterator reply, const QKLVocPrototype& vocabulary,
                   std::size_t budget)
{
    if (request.contains(Tag::Parameter) || request.contains(Tag::Category))
        return copyNamed(request, reply, vocabulary, budget);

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
    // A request may name one entry millions of times, so the answer is gathered apart and kept within the limit.
    const auto answer = makePacket();
    const int result = copyVocabulary(*request, answer->root(), *source, Replies::Solid::REPLY_LIMIT);
    if (result == VOCABULARY_TOO_LARGE) {
        saddError(reply, QKLErrors, ErrorCode::System, ErrorCode::LimitExceeded, "packet size exceeds the limit");
        return;
    }
    reply->appendChildren(answer->root());
    if (result != 0)
        addError(reply, QKLVocErrors, QKLVocErrorCodes.at(result), getErrorMessage());
}

}  // namespace QKL
