#pragma once

#include "QKLCore/QKLRefCounter.h"
#include "QKLMessage/QKLMessageHolder.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace QKL {

/// The results of the vocabulary operations; the last error text says more.
namespace VocResult {
constexpr int CannotOpen = -2;
constexpr int CannotParse = -3;
constexpr int NoCategory = -4;
constexpr int NoParameter = -5;
}  // namespace VocResult

/// A cursor in a vocabulary, only for reading and only while that vocabulary lives. It is handed out standing
/// on the vocabulary as a whole, on a category or on a parameter.
class QKLVocIterator : public QKLMessageIterator {
public:
    explicit QKLVocIterator(const QKLMessageIterator& entry);

    // These walk the entries directly below the one that the cursor was handed out on: 0 when it stands on one.
    // With a name, only over the parameters of that name.
    int firstParameter(std::string_view name = {});
    int nextParameter(std::string_view name = {});
    int firstCategory();
    int nextCategory();

    /// The `id` of the entry that the cursor stands on; 0 or -1.
    int getID(std::string& id) const;

private:
    int enterFirst(Tag kind, std::string_view name);
    int enterNext(QKLMessageIterator from, Tag kind, std::string_view name);

    QKLMessageIterator m_scope;
};

/// Parameters and nested categories, each with an `id`. A parameter is named by its `name`, else by its `id`.
/// Once it is read, any number of threads may use it.
class QKLVocPrototype : public virtual QKLRefCounter {
public:
    static constexpr const char* AGENT_FILE = "reveded.voc.windows";

    /// The agent's own vocabulary, never null.
    static Ref<QKLVocPrototype> getVoc();

    /// 0, or a `VocResult`.
    int readFromFile(const std::string& path);

    // Each answers null, with the last error text set, when there is no such thing. An entry at the top is
    // found before one inside a category.
    std::unique_ptr<QKLVocIterator> read() const;
    std::unique_ptr<QKLVocIterator> readParameter(std::string_view name) const;
    std::unique_ptr<QKLVocIterator> readCategory(std::string_view name) const;

private:
    std::unique_ptr<QKLVocIterator> find(Tag kind, std::string_view name) const;

    QKLMessageHolder m_entries;
};

using QKLVocLocalPrototype = QKLVocPrototype;
using QKLVocMap = QKLVocPrototype;

/// The vocabularies of this host, each read once. Safe on any thread.
class QKLVocCache : public virtual QKLRefCounter {
public:
    /// The agent's vocabulary; null when it cannot be read.
    Ref<QKLVocMap> getVocabulary();
    /// That of the plug-in folder `name`; null when it cannot be read.
    Ref<QKLVocMap> getVocabulary(const std::string& name);

private:
    Ref<QKLVocMap> load(const std::string& path);

    std::mutex m_mutex;
    std::map<std::string, Ref<QKLVocMap>> m_byPath;
};

Ref<QKLVocCache> vocCacheLocal();
/// Drops the process's cache; the next `vocCacheLocal` starts anew.
void finiVocCache();

}  // namespace QKL
