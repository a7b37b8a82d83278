#include "QKLEnvironment/QKLVocabulary.h"

#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLCommon/QKLLastError.h"
#include "QKLCommon/QKLSetting.h"
#include "QKLMessage/QKLPackets.h"

#include <cerrno>

namespace QKL {
namespace {

std::optional<std::string_view> nameOf(const QKLMessageIterator& entry)
{
    return entry.value(entry.tag() == Tag::Parameter && entry.contains(Tag::Name) ? Tag::Name : Tag::ID);
}

bool isWanted(const QKLMessageIterator& entry, std::string_view name)
{
    return name.empty() || nameOf(entry) == name;
}

std::optional<QKLMessageIterator> search(const QKLMessageIterator& scope, Tag kind, std::string_view name)
{
    for (const auto entry : scope.children(kind)) {
        if (nameOf(entry) == name)
            return entry;
    }
    for (const auto category : scope.children(Tag::Category)) {
        if (auto entry = search(category, kind, name))
            return entry;
    }
    return std::nullopt;
}

QKLSetting<Ref<QKLVocCache>>& processCache()
{
    static auto& cache = *new QKLSetting(makeRef<QKLVocCache>());
    return cache;
}

}  // namespace

QKLVocIterator::QKLVocIterator(const QKLMessageIterator& entry) : QKLMessageIterator(entry), m_scope(entry) {}

int QKLVocIterator::firstParameter(std::string_view name)
{
    return enterFirst(Tag::Parameter, name);
}

int QKLVocIterator::nextParameter(std::string_view name)
{
    return enterNext(*this, Tag::Parameter, name);
}

int QKLVocIterator::firstCategory()
{
    return enterFirst(Tag::Category, {});
}

int QKLVocIterator::nextCategory()
{
    return enterNext(*this, Tag::Category, {});
}

int QKLVocIterator::getID(std::string& id) const
{
    return getString(id, Tag::ID);
}

int QKLVocIterator::enterFirst(Tag kind, std::string_view name)
{
    const auto first = m_scope.child(kind);
    if (!first)
        return -1;
    if (!isWanted(*first, name))
        return enterNext(*first, kind, name);
    QKLMessageIterator::operator=(*first);
    return 0;
}

int QKLVocIterator::enterNext(QKLMessageIterator from, Tag kind, std::string_view name)
{
    while (from.nextChild(kind) == 0) {
        if (isWanted(from, name)) {
            QKLMessageIterator::operator=(from);
            return 0;
        }
    }
    return -1;
}

Ref<QKLVocPrototype> QKLVocPrototype::getVoc()
{
    const auto vocabulary = vocCacheLocal()->getVocabulary();
    return vocabulary ? vocabulary : makeRef<QKLVocPrototype>();
}

int QKLVocPrototype::readFromFile(const std::string& path)
{
    QKLMessageHolder loaded = makePacket();
    if (loaded->loadFile(path) != 0) {
        const bool malformed = GetLastError() == EINVAL;
        const std::string reason = malformed ? getErrorMessage() : formatWin32Error(GetLastError());
        setErrorMessage("Cannot read the vocabulary %s: %s", path, reason);
        return malformed ? VocResult::CannotParse : VocResult::CannotOpen;
    }
    m_entries = std::move(loaded);
    return 0;
}

std::unique_ptr<QKLVocIterator> QKLVocPrototype::read() const
{
    if (const auto entries = m_entries ? m_entries->root().child(Tag::Data) : std::nullopt)
        return std::make_unique<QKLVocIterator>(*entries);
    setErrorMessage("The vocabulary could not be read");
    return nullptr;
}

std::unique_ptr<QKLVocIterator> QKLVocPrototype::readParameter(std::string_view name) const
{
    return find(Tag::Parameter, name);
}

std::unique_ptr<QKLVocIterator> QKLVocPrototype::readCategory(std::string_view name) const
{
    return find(Tag::Category, name);
}

std::unique_ptr<QKLVocIterator> QKLVocPrototype::find(Tag kind, std::string_view name) const
{
    const auto whole = read();
    if (!whole)
        return nullptr;
    if (const auto entry = search(*whole, kind, name))
        return std::make_unique<QKLVocIterator>(*entry);
    setErrorMessage("The vocabulary has no %s '%s'", kind == Tag::Parameter ? "parameter" : "category", name);
    return nullptr;
}

Ref<QKLVocMap> QKLVocCache::getVocabulary()
{
    return load(QKLInstanceFolders::etc().leaf(QKLVocPrototype::AGENT_FILE));
}

Ref<QKLVocMap> QKLVocCache::getVocabulary(const std::string& name)
{
    if (isPlainName(name))
        return load(QKLInstanceFolders::plugins().leaf(name).leaf(name + ".voc"));
    setErrorMessage("'%s' is not the name of a plug-in folder", name);
    return nullptr;
}

Ref<QKLVocMap> QKLVocCache::load(const std::string& path)
{
    const std::lock_guard lock(m_mutex);
    if (const auto known = m_byPath.find(path); known != m_byPath.end())
        return known->second;
    const auto vocabulary = makeRef<QKLVocMap>();
    if (vocabulary->readFromFile(path) != 0)
        return nullptr;
    return m_byPath[path] = vocabulary;
}

Ref<QKLVocCache> vocCacheLocal()
{
    return processCache().get();
}

void finiVocCache()
{
    processCache().set(makeRef<QKLVocCache>());
}

}  // namespace QKL
