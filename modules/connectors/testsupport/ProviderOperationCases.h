#pragma once
// Every listed provider operation as a test case: a call with sample arguments, the
// text of the answer, and the addresses of the arguments passed by reference, so a
// table-driven test can run all operations against any provider and check them with
// a RecordingProvider. Generated from the operation list.

#include "RecordingProvider.h"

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

// One object of each argument type, at a fixed address.
template <typename D>
D& SampleObject()
{
    static D object{};
    return object;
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

struct OperationOutcome {
    std::string answer;
    // Per parameter: the address of the sample passed by reference, null for by-value.
    std::vector<const void*> referenceArguments;
};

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
    OperationOutcome out{{}, {ReferenceAddress<P>()...}};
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
    OperationOutcome out{{}, {ReferenceAddress<P>()...}};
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

} // namespace qortest
