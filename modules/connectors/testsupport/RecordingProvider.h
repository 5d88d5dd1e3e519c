#pragma once
// A provider for tests: it records every call made on it (and on the functions it
// hands out) and answers with values that name it and the operation, so a test can
// tell which provider answered which operation. Generated from the operation list,
// like the classes under test.

#include "qorconnect/IRegistrationContext.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace qortest {

// A connection whose attributes the test sets; results of data-connection
// constructors carry their answer in the attribute "answer".
class TestDataConnection : public IDataConnection {
public:
    TestDataConnection() = default;
    explicit TestDataConnection(AttributeMap a) : attributes(std::move(a)) {}
    TString GetAttribute(const TString& name) const override { return LookupString(attributes, name); }
    AttributeMap attributes;
};

struct TestProtocol : IProtocol {
    explicit TestProtocol(TString t) : tag(std::move(t)) {}
    TString tag;
};

struct TestConnectionConfig : DSConnectionConfig {
    explicit TestConnectionConfig(TString t) : tag(std::move(t)) {}
    TString tag;
};

struct TestDialect : IBaseDialect {
    TString tag;
};

// A context that holds nothing; for operations that only take one.
class NullRegistrationContext : public Connect::IRegistrationContext {
public:
    void RegisterProvider(const TString&, Connect::ProviderPtr) override {}
    Connect::ProviderPtr GetProvider(const TString&) const override { return {}; }
    void AddPlatformProvider(const TString&, Connect::ProviderPtr) override {}
};

struct RecordedCall {
    // "GetConnectionType"; "GetProtocolConstructor()" for a call of a handed-out function.
    std::string operation;
    // The address of each argument as received (for a by-value argument, of the copy).
    std::vector<const void*> arguments;
    // The value of each argument of a type that is passed by value (ArgumentValue).
    std::vector<std::string> values;
};

// What a provider raises when a test makes one of its operations fail: a type of its
// own, so a test can tell that it arrived unchanged.
struct DelegateFailure {
    std::string operation;
};

// The value of an argument whose type some operation takes by value, as a text; empty
// for the types that are only passed by reference.
template <typename T>
std::string ArgumentValue(const T& value)
{
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_same_v<D, SaveType>) {
        return "save type " + std::to_string(int(value));
    } else if constexpr (std::is_same_v<D, std::set<TString>>) {
        std::string text = "set";
        for (const TString& item : value)
            text += " " + item.toStdString();
        return text;
    } else if constexpr (requires { value.get(); }) {
        return value.get() ? "object at " + std::to_string(reinterpret_cast<std::uintptr_t>(value.get())) : "null";
    } else {
        return {};
    }
}

class RecordingProvider : public Connect::Provider {
public:
    explicit RecordingProvider(std::string name, FeatureFlagId flag = 0) : m_name(std::move(name)), m_flag(flag)
    {
        m_dialect.tag = TString::fromStdString(m_name);
    }

    const std::string& Name() const { return m_name; }

    // What the test may change before use.
    bool emptyFunctions = false;              // getters of functions hand out empty ones
    ParserFunc parser = nullptr;              // the answer of GetParserFunc
    std::function<Provider*()> delegateAnswer;  // the answer of GetDelegate; this provider when unset
    AuthOptionMap authOptions;                // the answer of GetSupportedAuthOptions
    // Runs after each recorded call with its operation (as Calls names it); may throw.
    std::function<void(const std::string& operation)> onCall;

    // Every call so far, in order, except GetFeatureFlag, which pick rules ask all the time.
    std::vector<RecordedCall> Calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    std::vector<std::string> Operations() const
    {
        std::vector<std::string> names;
        for (const RecordedCall& c : Calls())
            names.push_back(c.operation);
        return names;
    }
    void ClearCalls()
    {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }

    // The answer of `operation` with result type R: true, a number or a text that
    // names this provider and the operation, the flag for FeatureFlagId.
    template <typename R>
    R Answer(const std::string& operation) const
    {
        using D = std::remove_cvref_t<R>;
        const TString text = TString::fromStdString(m_name + "." + operation);
        if constexpr (std::is_void_v<R>) {
            return;
        } else if constexpr (std::is_same_v<D, bool>) {
            return true;
        } else if constexpr (std::is_same_v<D, FeatureFlagId>) {
            return m_flag;
        } else if constexpr (std::is_same_v<D, int>) {
            return int(std::hash<std::string>()(m_name + "." + operation) % 1000000) + 1;
        } else if constexpr (std::is_same_v<D, TString>) {
            return text;
        } else if constexpr (std::is_same_v<D, AttributeMap>) {
            return AttributeMap{{u"answer", text}};
        } else if constexpr (std::is_same_v<D, std::vector<TString>> || std::is_same_v<D, std::set<TString>>) {
            return D{text};
        } else if constexpr (std::is_same_v<D, AuthOptionMap>) {
            return authOptions;
        } else if constexpr (std::is_same_v<D, ParserFunc>) {
            return parser;
        } else if constexpr (std::is_same_v<D, const IBaseDialect*>) {
            return &m_dialect;
        } else if constexpr (std::is_same_v<D, DataConnectionPtr>) {
            return makeRefCnt<TestDataConnection>(AttributeMap{{u"answer", text}});
        } else if constexpr (std::is_same_v<D, ProtocolPtr>) {
            return makeRefCnt<TestProtocol>(text);
        } else if constexpr (std::is_same_v<D, ConnectionConfigPtr>) {
            return makeRefCnt<TestConnectionConfig>(text);
        } else if constexpr (std::is_same_v<D, Collation>) {
            return Collation{text};
        } else {
            static_assert(sizeof(D) == 0, "no answer for this result type");
        }
    }

    void AddDelegate(ProviderPtr) override { Record("AddDelegate", {}); }
    Provider* GetDelegate() const override
    {
        Record("GetDelegate", {});
        return delegateAnswer ? delegateAnswer() : const_cast<RecordingProvider*>(this);
    }

#define QOR_PROVIDER_OP0(Name, Result)  \
    Result Name() const override        \
    {                                   \
        Record(#Name, {});              \
        return Answer<Result>(#Name);   \
    }
#define QOR_PROVIDER_OP1(Name, Result, P1)       \
    Result Name(P1 a1) const override            \
    {                                            \
        Record(#Name, {&a1}, {ArgumentValue(a1)}); \
        return Answer<Result>(#Name);            \
    }
#define QOR_PROVIDER_OP2(Name, Result, P1, P2)                       \
    Result Name(P1 a1, P2 a2) const override                         \
    {                                                                \
        Record(#Name, {&a1, &a2}, {ArgumentValue(a1), ArgumentValue(a2)}); \
        return Answer<Result>(#Name);                                \
    }
#define QOR_PROVIDER_FN(Name, Result, ...)                       \
    std::function<Result(__VA_ARGS__)> Name() const override     \
    {                                                            \
        Record(#Name, {});                                       \
        return MakeFunction(&Provider::Name, #Name "()");        \
    }
#include "qorconnect/ProviderOperations.def"

private:
    template <typename R, typename... P>
    std::function<R(P...)> MakeFunction(std::function<R(P...)> (Provider::*)() const, const char* operation) const
    {
        if (emptyFunctions)
            return {};
        return [self = RefCntPtr<const RecordingProvider>(this), operation](P... args) -> R {
            self->Record(operation, {static_cast<const void*>(&args)...}, {ArgumentValue(args)...});
            return self->template Answer<R>(operation);
        };
    }

    void Record(const char* operation, std::vector<const void*> arguments, std::vector<std::string> values = {}) const
    {
        if (std::string_view(operation) == "GetFeatureFlag")
            return;
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back({operation, std::move(arguments), std::move(values)});
        }
        if (onCall)
            onCall(operation);
    }

    std::string m_name;
    FeatureFlagId m_flag;
    TestDialect m_dialect;
    mutable std::mutex m_mutex;
    mutable std::vector<RecordedCall> m_calls;
};

} // namespace qortest
