#include "infrastructure/ConnectProviderDispatcher.h"

#include "qorcore/RemoteFeatureFlags.h"
#include "qorsys/QorErrorsError.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace Connect {

MultiProviderDelegateBase::MultiProviderDelegateBase(ProviderPtr provider)
{
    MultiProviderDelegateBase::AddDelegate(std::move(provider));
}

void MultiProviderDelegateBase::AddDelegate(ProviderPtr provider)
{
    // Everything is checked before anything changes, so a refused provider leaves the
    // list and the default provider as they were.
    const FeatureFlagId flag = provider->GetFeatureFlag();
    if (flag == 0 && m_defaultProvider)
        ThrowLogicException("ConnectProviderDispatcher", 22, u"!m_defaultProvider",
                            QorErrorsError::LogicAssert_0xD43C950D());
    m_delegates.push_back(provider);
    if (flag == 0)
        m_defaultProvider = std::move(provider);
}

Provider* MultiProviderDelegateBase::GetDelegateInternal() const
{
    for (const ProviderPtr& delegate : m_delegates) {
        const FeatureFlagId flag = delegate->GetFeatureFlag();
        if (flag != 0 && RemoteFeatureFlags::IsOn(flag))
            return delegate.get();
    }
    if (m_defaultProvider)
        return m_defaultProvider.get();
    return m_delegates.front().get();
}

namespace {

struct ParserKey {
    TString className;
    FeatureFlagId flag;
    bool operator==(const ParserKey&) const = default;
};

struct ParserKeyHash {
    size_t operator()(const ParserKey& k) const noexcept { return std::hash<TString>()(k.className) * 31u + k.flag; }
};

// Shared by all dispatchers of the process. Dispatchers of listen-mode clients may
// record and parse at the same time, so both tables are read and written under one
// lock; parsers run outside it.
struct ParserTables {
    std::mutex mutex;
    // The flags of each class's flagged delegates, in the order they were recorded.
    std::unordered_map<TString, std::vector<FeatureFlagId>> flags;
    // The parser of each (class, flag); flag 0 is the flagless delegate's.
    std::unordered_map<ParserKey, ParserFunc, ParserKeyHash> parsers;
};

ParserTables& Tables()
{
    static ParserTables tables;
    return tables;
}

} // namespace

ProviderDispatcher::ProviderDispatcher(const TString& className, ProviderPtr provider)
    : ProviderDelegate<MultiProviderDelegateBase>(std::move(provider)), m_className(className)
{
}

ParserFunc ProviderDispatcher::GetParserFunc() const
{
    ParserTables& tables = Tables();
    for (const ProviderPtr& delegate : Delegates()) {
        const FeatureFlagId flag = delegate->GetFeatureFlag();
        const ParserFunc parser = delegate->GetParserFunc();
        std::lock_guard lock(tables.mutex);
        // Each flag once per class: the first of a class's flags that is on is chosen,
        // so a flag seen again changes no choice, and a list that grew with every call
        // would make every parse slower.
        if (flag != 0) {
            std::vector<FeatureFlagId>& classFlags = tables.flags[m_className];
            if (std::find(classFlags.begin(), classFlags.end(), flag) == classFlags.end())
                classFlags.push_back(flag);
        }
        tables.parsers[ParserKey{m_className, flag}] = parser;
    }
    return &ProviderDispatcher::ParseByClass;
}

std::vector<FeatureFlagId> ProviderDispatcher::RecordedFlags(const TString& className)
{
    ParserTables& tables = Tables();
    std::lock_guard lock(tables.mutex);
    const auto it = tables.flags.find(className);
    return it != tables.flags.end() ? it->second : std::vector<FeatureFlagId>{};
}

void ProviderDispatcher::ParseByClass(const DOMElement& element, IDataConnection& connection)
{
    const TString className = connection.GetAttribute(u"class");
    ParserTables& tables = Tables();

    std::vector<FeatureFlagId> flags;
    {
        std::lock_guard lock(tables.mutex);
        if (auto it = tables.flags.find(className); it != tables.flags.end())
            flags = it->second;
    }
    FeatureFlagId chosen = 0;
    for (FeatureFlagId flag : flags) {
        if (RemoteFeatureFlags::IsOn(flag)) {
            chosen = flag;
            break;
        }
    }
    ParserFunc parser = nullptr;
    {
        std::lock_guard lock(tables.mutex);
        if (auto it = tables.parsers.find(ParserKey{className, chosen}); it != tables.parsers.end())
            parser = it->second;
    }
    if (parser)
        parser(element, connection);
}

} // namespace Connect
