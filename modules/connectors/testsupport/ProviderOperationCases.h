#pragma once
// Every listed provider operation as a test case: a call with sample arguments, the
// text of the answer, and the addresses of the arguments passed by reference, so a
// table-driven test can run all operations against any provider and check them with
// a RecordingProvider. Generated from the operation list.

#include "RecordingProvider.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qortest {

// The text of an answer, for comparing answers of any result type.
inline std::string DescribeAnswer(const TString& v) { return v.toStdString(); }
inline std::string DescribeAnswer(bool v) { return v ? "true" : "false"; }
inline std::string DescribeAnswer(int v) { return std::to_string(v); }
inline std::string DescribeAnswer(FeatureFlagId v) { return "flag " + std::to_string(v); }
inline std::string DescribeAnswer(const AttributeMap& v)
{
    return v.empty() ? "{}" : DescribeAnswer(LookupString(v, u"answer"));
}
template <typename C>
    requires std::is_same_v<C, std::vector<TString>> || std::is_same_v<C, std::set<TString>>
std::string DescribeAnswer(const C& v)
{
    return v.empty() ? "[]" : DescribeAnswer(*v.begin());
}
inline std::string DescribeAnswer(const AuthOptionMap& v)
{
    std::ostringstream out;
    for (const auto& [option, text] : v)
        out << int(option) << ':' << text.toStdString() << ';';
    return out.str();
}
inline std::string DescribeAnswer(Connect::ParserFunc v) { return v ? "parser" : "no parser"; }
inline std::string DescribeAnswer(const IBaseDialect* v)
{
    auto* d = dynamic_cast<const TestDialect*>(v);
    return d ? "dialect " + d->tag.toStdString() : "no dialect";
}
inline std::string DescribeAnswer(const Connect::DataConnectionPtr& v)
{
    return v ? DescribeAnswer(v->GetAttribute(u"answer")) : "null";
}
inline std::string DescribeAnswer(const Connect::ProtocolPtr& v)
{
    auto* p = dynamic_cast<const TestProtocol*>(v.get());
    return p ? DescribeAnswer(p->tag) : "null";
}
inline std::string DescribeAnswer(const Connect::ConnectionConfigPtr& v)
{
    auto* c = dynamic_cast<const TestConnectionConfig*>(v.get());
    return c ? DescribeAnswer(c->tag) : "null";
}
inline std::string DescribeAnswer(const Collation& v) { return DescribeAnswer(v.name); }

// One object of each argument type, at a fixed address. Types that some operation
// takes by value hold a value other than their default, so a copy made on the way can
// be told from a default-made one.
template <typename D>
D& SampleObject()
{
    static D object{};
    return object;
}
template <>
inline bool& SampleObject<bool>()
{
    static bool value = true;
    return value;
}
template <>
inline SaveType& SampleObject<SaveType>()
{
    static SaveType value{7};
    return value;
}
template <>
inline std::set<TString>& SampleObject<std::set<TString>>()
{
    static std::set<TString> value{u"sample-key", u"second-key"};
    return value;
}
template <>
inline Connect::DataSourcePtr& SampleObject<Connect::DataSourcePtr>()
{
    static Connect::DataSourcePtr value = makeRefCnt<IDataSource>();
    return value;
}
template <>
inline Connect::ConstDataSourcePtr& SampleObject<Connect::ConstDataSourcePtr>()
{
    static Connect::ConstDataSourcePtr value = makeRefCnt<IDataSource>();
    return value;
}
template <>
inline std::shared_ptr<const DataSourceInfoProvider>& SampleObject<std::shared_ptr<const DataSourceInfoProvider>>()
{
    static std::shared_ptr<const DataSourceInfoProvider> value = std::make_shared<DataSourceInfoProvider>();
    return value;
}
template <>
inline IDataConnection& SampleObject<IDataConnection>()
{
    static TestDataConnection connection(AttributeMap{{u"class", u"sample"}});
    return connection;
}
template <>
inline Connect::IRegistrationContext& SampleObject<Connect::IRegistrationContext>()
{
    static NullRegistrationContext context;
    return context;
}

template <typename P>
const void* ReferenceAddress()
{
    if constexpr (std::is_reference_v<P>)
        return &SampleObject<std::remove_cvref_t<P>>();
    else
        return nullptr;
}

template <typename P>
std::string ValueOfByValueSample()
{
    if constexpr (std::is_reference_v<P>)
        return {};
    else
        return ArgumentValue(SampleObject<std::remove_cvref_t<P>>());
}

struct OperationOutcome {
    std::string answer;
    // Per parameter: the address of the sample passed by reference, null for by-value.
    std::vector<const void*> referenceArguments;
    // Per parameter: the value of the sample passed by value, empty for by-reference.
    std::vector<std::string> valueArguments;
};

// The last call `answerer` received got the arguments of `out`: the very objects that
// were passed by reference, equal values of those passed by value.
inline void ExpectArgumentsPassedThrough(const RecordingProvider& answerer, const OperationOutcome& out)
{
    const auto calls = answerer.Calls();
    if (calls.empty())
        return;
    const RecordedCall& received = calls.back();
    ASSERT_EQ(received.arguments.size(), out.referenceArguments.size());
    ASSERT_EQ(received.values.size(), out.valueArguments.size());
    for (size_t i = 0; i < received.arguments.size(); ++i) {
        if (out.referenceArguments[i])
            EXPECT_EQ(received.arguments[i], out.referenceArguments[i]) << "argument " << i + 1 << " was copied";
        else
            EXPECT_EQ(received.values[i], out.valueArguments[i]) << "argument " << i + 1 << " lost its value";
    }
}

struct OperationCase {
    std::string name;
    // Whether the operation hands out a function; its outcome is then the function's.
    bool handsOutFunction;
    // Calls the operation on the provider; for a function getter, obtains the
    // function, runs `between`, then calls the function.
    std::function<OperationOutcome(const Connect::Provider&, const std::function<void()>& between)> call;
    // The outcome's answer when `answerer` answered.
    std::function<std::string(const RecordingProvider& answerer)> expected;
    // For a function getter: the answer of a function that falls back to the result
    // type's default value.
    std::string defaultAnswer;
};

namespace Detail {

template <typename R, typename... P>
OperationOutcome Call(const Connect::Provider& p, R (Connect::Provider::*op)(P...) const)
{
    OperationOutcome out{{}, {ReferenceAddress<P>()...}, {ValueOfByValueSample<P>()...}};
    if constexpr (std::is_void_v<R>) {
        (p.*op)(SampleObject<std::remove_cvref_t<P>>()...);
        out.answer = "void";
    } else {
        out.answer = DescribeAnswer((p.*op)(SampleObject<std::remove_cvref_t<P>>()...));
    }
    return out;
}

template <typename R, typename... P>
OperationOutcome CallFunction(const Connect::Provider& p, std::function<R(P...)> (Connect::Provider::*op)() const,
                              const std::function<void()>& between)
{
    std::function<R(P...)> fn = (p.*op)();
    if (between)
        between();
    OperationOutcome out{{}, {ReferenceAddress<P>()...}, {ValueOfByValueSample<P>()...}};
    if (!fn) {
        out.answer = "empty function";
    } else if constexpr (std::is_void_v<R>) {
        fn(SampleObject<std::remove_cvref_t<P>>()...);
        out.answer = "void";
    } else {
        out.answer = DescribeAnswer(fn(SampleObject<std::remove_cvref_t<P>>()...));
    }
    return out;
}

template <typename R, typename... P>
std::string Expected(const RecordingProvider& r, R (Connect::Provider::*)(P...) const, const std::string& op)
{
    if constexpr (std::is_void_v<R>)
        return "void";
    else
        return DescribeAnswer(r.Answer<R>(op));
}

template <typename R, typename... P>
std::string ExpectedOfFunction(const RecordingProvider& r, std::function<R(P...)> (Connect::Provider::*)() const,
                               const std::string& op)
{
    if (r.emptyFunctions)
        return "empty function";
    if constexpr (std::is_void_v<R>)
        return "void";
    else
        return DescribeAnswer(r.Answer<R>(op + "()"));
}

template <typename R, typename... P>
std::string DefaultOfFunction(std::function<R(P...)> (Connect::Provider::*)() const)
{
    if constexpr (std::is_void_v<R>)
        return "void";
    else
        return DescribeAnswer(R());
}

} // namespace Detail

// The 78 operations after AddDelegate and GetDelegate, in slot order.
inline const std::vector<OperationCase>& AllOperations()
{
    using Connect::Provider;
    static const std::vector<OperationCase> cases = {
#define QOR_PROVIDER_CASE(Name)                                                                          \
    {#Name, false,                                                                                       \
     [](const Provider& p, const std::function<void()>&) { return Detail::Call(p, &Provider::Name); },  \
     [](const RecordingProvider& r) { return Detail::Expected(r, &Provider::Name, #Name); }, {}},
#define QOR_PROVIDER_OP0(Name, Result) QOR_PROVIDER_CASE(Name)
#define QOR_PROVIDER_OP1(Name, Result, P1) QOR_PROVIDER_CASE(Name)
#define QOR_PROVIDER_OP2(Name, Result, P1, P2) QOR_PROVIDER_CASE(Name)
#define QOR_PROVIDER_FN(Name, Result, ...)                                                                  \
    {#Name, true,                                                                                           \
     [](const Provider& p, const std::function<void()>& between) {                                         \
         return Detail::CallFunction(p, &Provider::Name, between);                                         \
     },                                                                                                     \
     [](const RecordingProvider& r) { return Detail::ExpectedOfFunction(r, &Provider::Name, #Name); },           \
     Detail::DefaultOfFunction(&Provider::Name)},
#include "qorconnect/ProviderOperations.def"
#undef QOR_PROVIDER_CASE
    };
    return cases;
}

// Makes `answerer` fail, in turn, the operation of `c` and (for a function getter) the
// function it hands out, and expects each failure to reach the caller of `c` on every
// one of `callers` unchanged.
inline void ExpectFailuresPassThrough(RecordingProvider& answerer, const OperationCase& c,
                                      std::initializer_list<const Connect::Provider*> callers)
{
    std::vector<std::string> failing = {c.name};
    if (c.handsOutFunction)
        failing.push_back(c.name + "()");
    for (const std::string& operation : failing) {
        SCOPED_TRACE(operation);
        answerer.onCall = [operation](const std::string& called) {
            if (called == operation)
                throw DelegateFailure{called};
        };
        for (const Connect::Provider* caller : callers) {
            try {
                c.call(*caller, {});
                ADD_FAILURE() << "the call returned";
            } catch (const DelegateFailure& failure) {
                EXPECT_EQ(failure.operation, operation);
            } catch (...) {
                ADD_FAILURE() << "another exception arrived";
            }
        }
    }
    answerer.onCall = nullptr;
}

} // namespace qortest
