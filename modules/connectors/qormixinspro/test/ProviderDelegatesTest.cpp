/*
 * Checks the behaviour of the delegate classes one at a time, without any registration. Most tests
 * wrap a RecordingProvider, call the delegate and compare both the answer and the calls that the
 * recorder logged. The first two tests run all operations over all classes; the others cover what
 * differs from plain forwarding: protocol operations that first ask for the wrapped provider's
 * current choice, and data connections that are refused while a remote flag is off. Remote flags
 * and the exception factory's creator are process-wide and are put back after each test.
 */
#include "ExpectedAuthOptions.h"
#include "ExpectedRegistrations.h"
#include "ProviderOperationCases.h"
#include "RecordingProvider.h"
#include "infrastructure/ConnectProviderDispatcher.h"
#include "qorconnect/ConnectivityException.h"
#include "qorcore/LocalizedStrings.h"
#include "qorcore/RemoteFeatureFlags.h"

#include <gtest/gtest.h>

using namespace Connect;
using qortest::AllOperations;
using qortest::OperationCase;
using qortest::RecordingProvider;
using Recorder = RefCntPtr<RecordingProvider>;

namespace {

// These gate the building of data connections and are different ids from the flags that decide
// whether amazon-s3 and the kvs classes are registered at all.
constexpr FeatureFlagId kS3Gate = 0x4C958D21;
constexpr FeatureFlagId kKVSGate = 0x2B4123F2;
// Used only by these tests, as the flag of a second provider behind a dispatcher.
constexpr FeatureFlagId kFlagB = 0x0000B001;

// Both resets matter: a flag left on would open a gate in the next test, and a creator left in
// place would change the exceptions it sees.
class DelegateTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        RemoteFeatureFlags::Reset();
        ConnectivityExceptionFactory::SetCreator({});
    }
};

// For these two operations a delegate first calls GetDelegate on the provider it wraps, so the
// expected call log has one more entry at the front.
bool IsProtocolOperation(const std::string& name)
{
    return name == "CanInstantiateProtocol" || name == "GetProtocolConstructor";
}

} // namespace

// Every delegate class answers every operation from the provider it wraps (the gates
// open): the protocol operations after asking that provider for its current choice,
// the auth options of the nineteen from their own tables (tested on their own).
TEST_F(DelegateTest, EveryDelegateForwardsEveryOperation)
{
    // With the gates closed, the amazon-s3 and kvs delegates would throw instead of forwarding
    // their data-connection constructor.
    RemoteFeatureFlags::Set(kS3Gate, true);
    RemoteFeatureFlags::Set(kKVSGate, true);
    const auto classes = expected::DelegateClasses();
    ASSERT_EQ(classes.size(), 48u);
    for (const expected::Registration& row : classes) {
        SCOPED_TRACE(row.delegateClass);
        // The recorder's name becomes part of its answers, as in
        // "W.GetDataConnectionConstructor()", which shows who answered.
        Recorder wrapped = makeRefCnt<RecordingProvider>("W");
        ProviderPtr delegate = row.make(wrapped);
        EXPECT_TRUE(row.isDelegate(delegate.get()));
        EXPECT_EQ(delegate->GetDelegate(), wrapped.get());
        for (const OperationCase& c : AllOperations()) {
            // These classes never ask the wrapped provider for this operation, so there would be
            // no forwarded answer to compare.
            if (c.name == "GetSupportedAuthOptions" && expected::AnswersAuthOptions(row.delegateClass))
                continue;
            SCOPED_TRACE(c.name);
            // Drops the calls of the previous operation, so that the log below belongs to this one
            // alone.
            wrapped->ClearCalls();
            const qortest::OperationOutcome out = c.call(*delegate, {});
            EXPECT_EQ(out.answer, c.expected(*wrapped));
            // The calls the wrapped provider should have seen, in order. For
            // GetProtocolConstructor these are "GetDelegate", "GetProtocolConstructor" and, once
            // the function handed out has run, "GetProtocolConstructor()".
            std::vector<std::string> ops;
            if (IsProtocolOperation(c.name))
                ops.push_back("GetDelegate");
            // The recorder logs nothing for GetFeatureFlag, so the expected list stays empty and
            // only the answer is checked.
            if (c.name != "GetFeatureFlag")
                ops.push_back(c.name);
            if (c.handsOutFunction)
                ops.push_back(c.name + "()");
            // Comparing the whole list also catches a call made twice or in another order.
            EXPECT_EQ(wrapped->Operations(), ops);
            qortest::ExpectArgumentsPassedThrough(*wrapped, out);
        }
    }
}

// Whatever the wrapped provider raises, from an operation, a getter of a function or
// the function it handed out (the gated data-connection constructors' inner one among
// them), reaches the caller of every delegate class unchanged.
TEST_F(DelegateTest, EveryDelegatePassesExceptionsThroughUnchanged)
{
    // The gates must be open here too, otherwise the refusal would arrive in place of the wrapped
    // provider's own exception.
    RemoteFeatureFlags::Set(kS3Gate, true);
    RemoteFeatureFlags::Set(kKVSGate, true);
    for (const expected::Registration& row : expected::DelegateClasses()) {
        SCOPED_TRACE(row.delegateClass);
        Recorder wrapped = makeRefCnt<RecordingProvider>("W");
        ProviderPtr delegate = row.make(wrapped);
        for (const OperationCase& c : AllOperations()) {
            // Left out are the operation that the recorder does not log and the tables that a
            // delegate answers itself.
            if (c.name == "GetFeatureFlag"
                || (c.name == "GetSupportedAuthOptions" && expected::AnswersAuthOptions(row.delegateClass)))
                continue;
            qortest::ExpectFailuresPassThrough(*wrapped, c, {delegate.get()});
        }
    }
}

// Over a dispatcher, the protocol operations go to the dispatcher's choice at the time
// of the call, and the constructor handed out is that provider's own: switching the
// flag afterwards does not redirect it (the dispatcher's own constructor would follow).
TEST_F(DelegateTest, ProtocolOperationsTakeTheWrappedProvidersCurrentChoice)
{
    // A has no flag and is the dispatcher's choice while kFlagB is off; B takes over when it is
    // on.
    Recorder a = makeRefCnt<RecordingProvider>("A");
    Recorder b = makeRefCnt<RecordingProvider>("B", kFlagB);
    RefCntPtr<ProviderDispatcher> dispatcher = makeRefCnt<ProviderDispatcher>(u"netezza", ProviderPtr(a));
    dispatcher->AddDelegate(b);
    ProviderPtr delegate = makeRefCnt<NetezzaProviderDelegate>(ProviderPtr(dispatcher));

    EXPECT_TRUE(delegate->CanInstantiateProtocol());
    // A sees no GetDelegate call, because the delegate puts that question to the dispatcher.
    EXPECT_EQ(a->Operations(), std::vector<std::string>{"CanInstantiateProtocol"});
    RemoteFeatureFlags::Set(kFlagB, true);
    // The same delegate object now reaches B, so it cannot have remembered the earlier choice.
    EXPECT_TRUE(delegate->CanInstantiateProtocol());
    EXPECT_EQ(b->Operations(), std::vector<std::string>{"CanInstantiateProtocol"});

    // Switched off so that both constructors are fetched while A is the choice, and on again
    // before either is called. Only this order shows the difference between a constructor bound to
    // A and one that chooses when called.
    RemoteFeatureFlags::Set(kFlagB, false);
    auto fromDelegate = delegate->GetProtocolConstructor();
    auto fromDispatcher = dispatcher->GetProtocolConstructor();
    RemoteFeatureFlags::Set(kFlagB, true);
    EXPECT_EQ(qortest::DescribeAnswer(fromDelegate(AttributeMap{})), "A.GetProtocolConstructor()");
    EXPECT_EQ(qortest::DescribeAnswer(fromDispatcher(AttributeMap{})), "B.GetProtocolConstructor()");
}

// Both answers have to be rejected: there is nothing to call on a null provider, and a delegate
// that was given itself would ask itself again without end.
TEST_F(DelegateTest, ProtocolOperationsRefuseNoProviderOrTheDelegateItself)
{
    Recorder wrapped = makeRefCnt<RecordingProvider>("W");
    ProviderPtr delegate = makeRefCnt<OracleProviderDelegate>(ProviderPtr(wrapped));
    // A raw pointer avoids an ownership cycle: the recorder stores the lambda, and the delegate
    // already holds the recorder, so a counted pointer in the lambda would keep both alive.
    const Provider* self = delegate.get();
    const std::pair<const char*, std::function<Provider*()>> answers[] = {
        {"no provider", [] { return nullptr; }},
        {"the delegate itself", [self] { return const_cast<Provider*>(self); }},
    };
    for (const auto& [what, answer] : answers) {
        SCOPED_TRACE(what);
        // Replaces what the recorder returns from GetDelegate.
        wrapped->delegateAnswer = answer;
        // GetProtocolConstructor has to refuse in the getter itself; no constructor is handed out
        // that would fail later.
        for (const std::function<void()>& call : std::initializer_list<std::function<void()>>{
                 [&] { delegate->CanInstantiateProtocol(); }, [&] { delegate->GetProtocolConstructor(); }}) {
            try {
                call();
                ADD_FAILURE() << "accepted";
            } catch (const LogicException& e) {
                EXPECT_EQ(e.GetError().GetId(), 0x5B0E7C31u);
                EXPECT_TRUE(e.GetMessage().contains(u"protocol operations"));
            }
        }
    }
}

namespace {

// Ties a gated class to the remote flag that its delegate asks. kvs and kvsreference have separate
// delegates but share one flag.
struct Gate {
    const char16_t* className;
    ProviderPtr (*make)(ProviderPtr);
    FeatureFlagId flag;
};

const Gate kGates[] = {
    {u"amazon-s3", &expected::Make<AmazonS3ProviderDelegate>, kS3Gate},
    {u"kvs", &expected::Make<KVSProviderDelegate>, kKVSGate},
    {u"kvsreference", &expected::Make<KVSReferenceProviderDelegate>, kKVSGate},
};

// Calls the constructor and checks every part of the refusal. Returning at all is a failure,
// whether with a connection or with null, and an exception of another type is not caught here and
// fails the test.
void ExpectRefusal(const std::function<DataConnectionPtr(const AttributeMap&)>& constructor, const TString& className)
{
    try {
        // The refusal takes the class name from the "class" attribute. A server is passed as well,
        // to prove below that it is not copied into the error information.
        DataConnectionPtr built = constructor(AttributeMap{{u"class", className}, {u"server", u"db.example"}});
        ADD_FAILURE() << "built " << (built ? "a connection" : "nothing, and reported no error");
    } catch (const ConnectivityException& e) {
        EXPECT_EQ(e.GetMessage(), TFormat(LookupTFmtStr(0x604D4C87), className));
        // Needed besides the equality check: if the localized text had no placeholder, both sides
        // would be equal without naming the class.
        EXPECT_TRUE(e.GetMessage().contains(className));
        EXPECT_EQ(e.GetError().GetId(), 0x6CE8887Eu);
        EXPECT_EQ(e.GetErrorName(), TString(u"ConnectivityException_AutoGen_0x6CE8887E"));
        EXPECT_EQ(int(e.GetErrorInfo().source), 4);
        EXPECT_EQ(e.GetErrorInfo().statusCode, 2);
        const ConnectivityErrorInfo& d = e.GetConnectivityErrorInfo();
        EXPECT_EQ(int(d.exceptionType), 69);
        EXPECT_EQ(d.connectionClass, className);
        EXPECT_TRUE(d.server.isEmpty() && d.database.isEmpty() && d.user.isEmpty() && d.detail.isEmpty());
        EXPECT_EQ(d.stage, TString(u"ConnectivityStage::Unknown"));
        EXPECT_EQ(int(d.queryCategory), 0);
    }
}

} // namespace

// Constructors are fetched in one flag state and called in the other, which shows that the flag is
// read when the constructor is called and not when it is fetched.
TEST_F(DelegateTest, GatedDataConnectionsFollowTheirRemoteFlagAtEveryCall)
{
    for (const Gate& g : kGates) {
        SCOPED_TRACE(TString(g.className).toStdString());
        // Every class starts with its flag off, including kvsreference, which shares the flag that
        // the kvs round has just switched.
        RemoteFeatureFlags::Reset();
        Recorder wrapped = makeRefCnt<RecordingProvider>("W");
        ProviderPtr delegate = g.make(wrapped);

        auto fetchedOff = delegate->GetDataConnectionConstructor();
        ExpectRefusal(fetchedOff, g.className);
        // The getter of the wrapped provider is asked even while the flag is off. An entry ending
        // in "()" would mean that the inner constructor had run.
        EXPECT_EQ(wrapped->Operations(), std::vector<std::string>{"GetDataConnectionConstructor"})
            << "the inner constructor ran while the flag was off";

        RemoteFeatureFlags::Set(g.flag, true);
        auto fetchedOn = delegate->GetDataConnectionConstructor();
        // Fetched while the flag was off, yet it builds now, through the wrapped provider.
        EXPECT_EQ(qortest::DescribeAnswer(fetchedOff(AttributeMap{{u"class", g.className}})),
                  "W.GetDataConnectionConstructor()");
        // The reverse case: fetched while the flag was on, it must refuse as soon as the flag is
        // off.
        RemoteFeatureFlags::Set(g.flag, false);
        ExpectRefusal(fetchedOn, g.className);

        // The constructor needs nothing of the delegate: it works after the delegate is gone.
        delegate = nullptr;
        // The flag was off after the previous check and has to be on for the last call. An empty
        // map is enough for it, because no refusal has to name a class.
        RemoteFeatureFlags::Set(g.flag, true);
        EXPECT_TRUE(fetchedOn(AttributeMap{}));

        // Without an inner constructor there is none to gate, flag on or off.
        Recorder empty = makeRefCnt<RecordingProvider>("E");
        // Makes the recorder hand out empty functions from its getters.
        empty->emptyFunctions = true;
        ProviderPtr overEmpty = g.make(empty);
        // Tests the std::function itself without calling it. A gate wrapped around nothing would
        // look callable and fail only when used.
        EXPECT_FALSE(overEmpty->GetDataConnectionConstructor());
        RemoteFeatureFlags::Set(g.flag, false);
        EXPECT_FALSE(overEmpty->GetDataConnectionConstructor());
    }
}

// However the platform's exception factory behaves, a refusal is an exception, never a
// null connection reported as success.
TEST_F(DelegateTest, GatedRefusalSurvivesAFactoryThatDoesNotThrow)
{
    // Has the right type and data, but its Throw simply returns, so code that relies on Throw to
    // leave would carry on.
    struct Quiet : ConnectivityException {
        using ConnectivityException::ConnectivityException;
        void Throw() const override {}
    };
    // The first creator yields a null pointer, the second an exception that does not throw itself;
    // both must end in the same complete refusal.
    const std::pair<const char*, ConnectivityExceptionFactory::Creator> factories[] = {
        {"makes nothing", [](auto&&...) { return std::unique_ptr<ConnectivityException>(); }},
        {"Throw returns",
         [](const TString& m, const TError::ErrorInfo& i, const ConnectivityErrorInfo& d) {
             return std::unique_ptr<ConnectivityException>(std::make_unique<Quiet>(m, i, d));
         }},
    };
    Recorder wrapped = makeRefCnt<RecordingProvider>("W");
    // No flag is set in this test, so the gate is closed for both factories.
    ProviderPtr delegate = makeRefCnt<AmazonS3ProviderDelegate>(ProviderPtr(wrapped));
    for (const auto& [what, creator] : factories) {
        SCOPED_TRACE(what);
        // Each creator replaces the one before it, and TearDown removes the last.
        ConnectivityExceptionFactory::SetCreator(creator);
        ExpectRefusal(delegate->GetDataConnectionConstructor(), u"amazon-s3");
    }
}

// A host's own exception type reaches the caller as that type, with what it carries,
// although it does not override Throw: the factory knows the type its creator makes.
TEST_F(DelegateTest, GatedRefusalRaisesTheHostsOwnExceptionType)
{
    // A throw expression copies the static type of its operand, so throwing this object through a
    // reference to its base would lose hostDetail.
    struct HostConnectivityError : ConnectivityException {
        HostConnectivityError(const TString& m, const TError::ErrorInfo& i, const ConnectivityErrorInfo& d)
            : ConnectivityException(m, i, d), hostDetail("made by the host")
        {
        }
        std::string hostDetail;
    };
    // The lambda returns a unique_ptr to the host's type, which lets SetCreator see that type; a
    // return type naming the base class would hide it.
    ConnectivityExceptionFactory::SetCreator(
        [](const TString& m, const TError::ErrorInfo& i, const ConnectivityErrorInfo& d) {
            return std::make_unique<HostConnectivityError>(m, i, d);
        });
    ProviderPtr delegate = makeRefCnt<AmazonS3ProviderDelegate>(ProviderPtr(makeRefCnt<RecordingProvider>("W")));
    // Fetched outside the try block because getting the constructor does not refuse; only calling
    // it does.
    const auto constructor = delegate->GetDataConnectionConstructor();
    try {
        constructor(AttributeMap{{u"class", u"amazon-s3"}});
        ADD_FAILURE() << "built a connection with the flag off";
    } catch (const HostConnectivityError& e) {
        // The host's handler has to stand before the one for the base class, which would otherwise
        // catch this exception as well. Besides the extra field, the standard contents of the
        // refusal must be intact.
        EXPECT_EQ(e.hostDetail, "made by the host");
        EXPECT_EQ(e.GetError().GetId(), 0x6CE8887Eu);
        EXPECT_EQ(e.GetConnectivityErrorInfo().connectionClass, TString(u"amazon-s3"));
    } catch (const ConnectivityException&) {
        ADD_FAILURE() << "the host's exception arrived cut down to its base";
    }
}
