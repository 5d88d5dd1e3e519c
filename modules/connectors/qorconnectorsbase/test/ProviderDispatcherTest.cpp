#include "infrastructure/ConnectProviderDispatcher.h"

#include "ProviderOperationCases.h"
#include "RecordingProvider.h"
#include "qorcore/NotImplementedException.h"
#include "qorcore/RemoteFeatureFlags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Connect;
using qortest::AllOperations;
using qortest::OperationCase;
using qortest::OperationOutcome;
using qortest::RecordingProvider;

namespace {

constexpr FeatureFlagId kFlagB = 0x0000B001;
constexpr FeatureFlagId kFlagC = 0x0000C001;

using Recorder = RefCntPtr<RecordingProvider>;
using SingleDelegate = ProviderDelegate<SingleProviderDelegateBase>;

class RemoteFlagsTest : public ::testing::Test {
protected:
    void TearDown() override { RemoteFeatureFlags::Reset(); }
};

// What a recording provider saw of one call of `c`.
void ExpectAnswered(const RecordingProvider& answerer, const RecordingProvider& other, const OperationCase& c,
                    const OperationOutcome& out)
{
    SCOPED_TRACE(c.name + " answered by " + answerer.Name());
    EXPECT_EQ(out.answer, c.expected(answerer));
    EXPECT_TRUE(other.Calls().empty()) << other.Name() << " was called";

    std::vector<std::string> expectedOps;
    if (c.name != "GetFeatureFlag")
        expectedOps.push_back(c.name);
    if (c.handsOutFunction)
        expectedOps.push_back(c.name + "()");
    EXPECT_EQ(answerer.Operations(), expectedOps);

    qortest::ExpectArgumentsPassedThrough(answerer, out);
}

} // namespace

TEST(ProviderOperations, ListHasEveryOperationOnce)
{
    std::set<std::string> names;
    for (const OperationCase& c : AllOperations())
        names.insert(c.name);
    EXPECT_EQ(AllOperations().size(), 78u);
    EXPECT_EQ(names.size(), 78u);
    EXPECT_EQ(kProviderOperationCount, 80);
}

TEST(SingleProviderDelegate, EveryOperationForwardsToTheDelegate)
{
    Recorder a = makeRefCnt<RecordingProvider>("A", kFlagB);
    Recorder unused = makeRefCnt<RecordingProvider>("unused");
    RefCntPtr<SingleDelegate> delegate = makeRefCnt<SingleDelegate>(ProviderPtr(a));
    EXPECT_EQ(delegate->GetDelegate(), a.get());
    for (const OperationCase& c : AllOperations()) {
        a->ClearCalls();
        const OperationOutcome out = c.call(*delegate, {});
        ExpectAnswered(*a, *unused, c, out);
    }
}

TEST(SingleProviderDelegate, RefusesNullAndAddDelegate)
{
    try {
        makeRefCnt<SingleDelegate>(ProviderPtr());
        FAIL() << "a null delegate was accepted";
    } catch (const LogicException& e) {
        EXPECT_EQ(e.GetMessage(), TString(u"m_delegate"));
        EXPECT_EQ(e.GetSource(), "ConnectProviderDelegate");
        EXPECT_EQ(e.GetLine(), 20);
        EXPECT_FALSE(e.GetError().IsError());
    }

    RefCntPtr<SingleDelegate> delegate = makeRefCnt<SingleDelegate>(makeRefCnt<RecordingProvider>("A"));
    for (ProviderPtr arg : {ProviderPtr(), ProviderPtr(makeRefCnt<RecordingProvider>("B"))}) {
        try {
            delegate->AddDelegate(arg);
            FAIL() << "AddDelegate was accepted";
        } catch (const NotImplementedException& e) {
            EXPECT_EQ(e.GetMessage(), TString(u"SingleProviderDelegateBase::AddDelegate"));
            EXPECT_FALSE(e.GetError().IsError());
        }
    }
}

// Every operation of a dispatcher reaches the delegate that the pick rule chooses when
// the question is asked; a handed-out function picks when it is called, so switching
// B's remote flag on between the getter and the call sends the call to B.
TEST_F(RemoteFlagsTest, DispatcherOperationsFollowTheFlagAtCallTime)
{
    Recorder a = makeRefCnt<RecordingProvider>("A");
    Recorder b = makeRefCnt<RecordingProvider>("B", kFlagB);
    RefCntPtr<ProviderDispatcher> dispatcher = makeRefCnt<ProviderDispatcher>(u"netezza", ProviderPtr(a));
    dispatcher->AddDelegate(b);

    for (const OperationCase& c : AllOperations()) {
        if (c.name == "GetParserFunc")
            continue; // the dispatcher's own, tested below
        SCOPED_TRACE(c.name);
        RemoteFeatureFlags::Set(kFlagB, false);
        a->ClearCalls();
        b->ClearCalls();
        ExpectAnswered(*a, *b, c, c.call(*dispatcher, {}));

        a->ClearCalls();
        b->ClearCalls();
        RemoteFeatureFlags::Set(kFlagB, c.handsOutFunction ? false : true);
        const OperationOutcome out = c.call(*dispatcher, [&] { RemoteFeatureFlags::Set(kFlagB, true); });
        // For a function, B was asked for its function only when the function was called.
        ExpectAnswered(*b, *a, c, out);
    }
}

TEST_F(RemoteFlagsTest, DeferredFunctionsFallBackToTheDefaultValue)
{
    Recorder a = makeRefCnt<RecordingProvider>("A");
    a->emptyFunctions = true;
    RefCntPtr<ProviderDispatcher> dispatcher = makeRefCnt<ProviderDispatcher>(u"netezza", ProviderPtr(a));
    for (const OperationCase& c : AllOperations()) {
        if (!c.handsOutFunction)
            continue;
        SCOPED_TRACE(c.name);
        const OperationOutcome out = c.call(*dispatcher, {});
        EXPECT_EQ(out.answer, c.defaultAnswer);
    }
}

TEST_F(RemoteFlagsTest, PickRule)
{
    struct Case {
        const char* what;
        std::vector<FeatureFlagId> flags; // one delegate per entry, in the order added
        std::vector<FeatureFlagId> on;
        size_t answerer;
    };
    const Case cases[] = {
        {"only delegate, its flag off", {kFlagB}, {}, 0},
        {"only delegate, its flag on", {kFlagB}, {kFlagB}, 0},
        {"flagged before default, flag on", {kFlagB, 0}, {kFlagB}, 0},
        {"default first, flagged on", {0, kFlagB}, {kFlagB}, 1},
        {"default first, flagged off", {0, kFlagB}, {}, 0},
        {"two flagged on: the first added", {0, kFlagC, kFlagB}, {kFlagB, kFlagC}, 1},
        {"second flagged on only", {kFlagC, kFlagB}, {kFlagB}, 1},
        {"none on: the late default, not the first", {kFlagB, kFlagC, 0}, {}, 2},
        {"none on, no default: the first", {kFlagB, kFlagC}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoteFeatureFlags::Reset();
        std::vector<Recorder> delegates;
        for (size_t i = 0; i < c.flags.size(); ++i)
            delegates.push_back(makeRefCnt<RecordingProvider>("P" + std::to_string(i), c.flags[i]));
        RefCntPtr<ProviderDispatcher> dispatcher = makeRefCnt<ProviderDispatcher>(u"x", ProviderPtr(delegates[0]));
        for (size_t i = 1; i < delegates.size(); ++i)
            dispatcher->AddDelegate(delegates[i]);
        for (FeatureFlagId f : c.on)
            RemoteFeatureFlags::Set(f, true);

        EXPECT_EQ(dispatcher->GetDelegate(), delegates[c.answerer].get());
        EXPECT_EQ(dispatcher->GetDefaultPortNumber(), delegates[c.answerer]->Answer<TString>("GetDefaultPortNumber"));
    }
}

TEST_F(RemoteFlagsTest, RefusedDelegateLeavesTheDispatcherUnchanged)
{
    Recorder a = makeRefCnt<RecordingProvider>("A");
    Recorder b = makeRefCnt<RecordingProvider>("B", kFlagB);
    RefCntPtr<ProviderDispatcher> dispatcher = makeRefCnt<ProviderDispatcher>(u"x", ProviderPtr(a));

    try {
        dispatcher->AddDelegate(makeRefCnt<RecordingProvider>("second default"));
        FAIL() << "a second flagless delegate was accepted";
    } catch (const LogicException& e) {
        EXPECT_EQ(e.GetMessage(), TString(u"!m_defaultProvider"));
        EXPECT_EQ(e.GetSource(), "ConnectProviderDispatcher");
        EXPECT_EQ(e.GetLine(), 22);
        EXPECT_EQ(e.GetError().GetId(), 0xD43C950Du);
        EXPECT_EQ(e.GetErrorName(), TString(u"LogicException_LogicAssert_0xD43C950D"));
    }
    try {
        dispatcher->AddDelegate(ProviderPtr());
        FAIL() << "a null delegate was accepted";
    } catch (const LogicException& e) {
        EXPECT_EQ(e.GetError().GetId(), 0x00BF554Au);
        EXPECT_EQ(e.GetMessage(), TString(u"Null RefCntPtr<Connect::Provider> dereferenced"));
    }

    // Neither refused provider is in the list: picking walks it without meeting them,
    // the first default still answers, and a flagged delegate can still join.
    EXPECT_EQ(dispatcher->GetDelegate(), a.get());
    dispatcher->AddDelegate(b);
    RemoteFeatureFlags::Set(kFlagB, true);
    EXPECT_EQ(dispatcher->GetDelegate(), b.get());
    RemoteFeatureFlags::Set(kFlagB, false);
    EXPECT_EQ(dispatcher->GetDelegate(), a.get());
}

// Whatever a delegate raises (an operation, a getter of a function, or the function it
// handed out) reaches the caller unchanged, through a single-delegate provider and
// through a dispatcher, whose deferred functions raise it when they are called.
TEST_F(RemoteFlagsTest, ExceptionsOfTheDelegatePassThroughUnchanged)
{
    Recorder a = makeRefCnt<RecordingProvider>("A");
    RefCntPtr<SingleDelegate> single = makeRefCnt<SingleDelegate>(ProviderPtr(a));
    RefCntPtr<ProviderDispatcher> dispatcher = makeRefCnt<ProviderDispatcher>(u"throwing", ProviderPtr(a));
    for (const OperationCase& c : AllOperations()) {
        if (c.name == "GetFeatureFlag" || c.name == "GetParserFunc")
            continue; // asked by the pick rule itself; the dispatcher's parser is its own
        qortest::ExpectFailuresPassThrough(*a, c, {single.get(), dispatcher.get()});
    }
}

// A dispatcher exists only behind a counted reference: it cannot be made on the stack
// or with a plain new, where a handed-out function would delete it when it is released.
static_assert(!std::is_constructible_v<ProviderDispatcher, const TString&, ProviderPtr>);

TEST(ProviderDispatcher, NullFirstProviderIsRefused)
{
    ProviderPtr none;
    EXPECT_THROW(makeRefCnt<ProviderDispatcher>(u"x", none), LogicException);
}

// A handed-out function holds the dispatcher: it works after the last other reference
// is gone, and releases the dispatcher (and so its delegates) when it is destroyed.
TEST(ProviderDispatcher, HandedOutFunctionKeepsTheDispatcherAlive)
{
    Recorder a = makeRefCnt<RecordingProvider>("A");
    std::function<ProtocolPtr(const AttributeMap&)> constructor;
    {
        RefCntPtr<ProviderDispatcher> dispatcher = makeRefCnt<ProviderDispatcher>(u"x", ProviderPtr(a));
        constructor = dispatcher->GetProtocolConstructor();
    }
    EXPECT_EQ(a->GetRefCount(), 3); // the test, the delegate list and the default provider
    ProtocolPtr protocol = constructor(AttributeMap{});
    EXPECT_EQ(qortest::DescribeAnswer(protocol), "A.GetProtocolConstructor()");
    constructor = nullptr;
    EXPECT_EQ(a->GetRefCount(), 1);
}

namespace {

std::vector<std::string>& Parsed()
{
    static std::vector<std::string> parsed;
    return parsed;
}
void ParseDefault(const DOMElement&, IDataConnection&) { Parsed().push_back("default"); }
void ParseB(const DOMElement&, IDataConnection&) { Parsed().push_back("B"); }
void ParseLater(const DOMElement&, IDataConnection&) { Parsed().push_back("later"); }
std::atomic<int> g_counted{0};
void ParseCounted(const DOMElement&, IDataConnection&) { ++g_counted; }

std::vector<std::string> ParseAs(const TString& className)
{
    Parsed().clear();
    qortest::TestDataConnection connection(AttributeMap{{u"class", className}});
    ProviderDispatcher::ParseByClass(DOMElement{}, connection);
    return Parsed();
}

} // namespace

// Every GetParserFunc records the flags of the class's delegates again; each is kept
// once, so the list, and the parse that walks it, do not grow with the calls.
TEST_F(RemoteFlagsTest, ParserFlagsAreRecordedOncePerClass)
{
    Recorder a = makeRefCnt<RecordingProvider>("A");
    a->parser = &ParseDefault;
    Recorder b = makeRefCnt<RecordingProvider>("B", kFlagB);
    b->parser = &ParseB;
    Recorder c = makeRefCnt<RecordingProvider>("C", kFlagC);
    RefCntPtr<ProviderDispatcher> first = makeRefCnt<ProviderDispatcher>(u"parse-repeat", ProviderPtr(a));
    first->AddDelegate(b);
    RefCntPtr<ProviderDispatcher> second = makeRefCnt<ProviderDispatcher>(u"parse-repeat", ProviderPtr(c));
    for (int i = 0; i < 10000; ++i) {
        first->GetParserFunc();
        second->GetParserFunc();
    }
    EXPECT_EQ(ProviderDispatcher::RecordedFlags(u"parse-repeat"), (std::vector<FeatureFlagId>{kFlagB, kFlagC}));
    EXPECT_EQ(ParseAs(u"parse-repeat"), std::vector<std::string>{"default"});
    RemoteFeatureFlags::Set(kFlagB, true);
    EXPECT_EQ(ParseAs(u"parse-repeat"), std::vector<std::string>{"B"});
}

TEST_F(RemoteFlagsTest, ParserFollowsTheConnectionsClassAndFlags)
{
    Recorder a = makeRefCnt<RecordingProvider>("A");
    a->parser = &ParseDefault;
    Recorder b = makeRefCnt<RecordingProvider>("B", kFlagB);
    b->parser = &ParseB;
    RefCntPtr<ProviderDispatcher> dispatcher = makeRefCnt<ProviderDispatcher>(u"parse-1", ProviderPtr(a));
    dispatcher->AddDelegate(b);

    EXPECT_EQ(ParseAs(u"parse-1"), std::vector<std::string>{}) << "no parser before GetParserFunc";
    const ParserFunc parser = dispatcher->GetParserFunc();
    EXPECT_EQ(parser, &ProviderDispatcher::ParseByClass);
    EXPECT_EQ(dispatcher->GetParserFunc(), parser) << "asking twice changes nothing";

    EXPECT_EQ(ParseAs(u"parse-1"), std::vector<std::string>{"default"});
    RemoteFeatureFlags::Set(kFlagB, true);
    EXPECT_EQ(ParseAs(u"parse-1"), std::vector<std::string>{"B"});
    EXPECT_EQ(ParseAs(u"never-seen"), std::vector<std::string>{});

    // A flag that is on but has no parser stops the search: the default is not used.
    b->parser = nullptr;
    dispatcher->GetParserFunc();
    EXPECT_EQ(ParseAs(u"parse-1"), std::vector<std::string>{});

    // A later dispatcher of the same class replaces the parser of the same flag.
    RemoteFeatureFlags::Set(kFlagB, false);
    Recorder later = makeRefCnt<RecordingProvider>("later");
    later->parser = &ParseLater;
    makeRefCnt<ProviderDispatcher>(u"parse-1", ProviderPtr(later))->GetParserFunc();
    EXPECT_EQ(ParseAs(u"parse-1"), std::vector<std::string>{"later"});
}

// Listen-mode clients use dispatchers from several threads: recording parsers, parsing
// and forwarded calls may overlap. Meaningful under the thread sanitizer.
TEST_F(RemoteFlagsTest, ConcurrentCallsAndParsers)
{
    Recorder a = makeRefCnt<RecordingProvider>("A");
    a->parser = &ParseCounted;
    Recorder b = makeRefCnt<RecordingProvider>("B", kFlagB);
    b->parser = &ParseCounted;
    RefCntPtr<ProviderDispatcher> dispatcher = makeRefCnt<ProviderDispatcher>(u"parse-threads", ProviderPtr(a));
    dispatcher->AddDelegate(b);

    std::atomic<int> answers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            qortest::TestDataConnection connection(AttributeMap{{u"class", u"parse-threads"}});
            for (int i = 0; i < 200; ++i) {
                if (t == 0)
                    RemoteFeatureFlags::Set(kFlagB, i % 2 == 0);
                dispatcher->GetParserFunc();
                ProviderDispatcher::ParseByClass(DOMElement{}, connection);
                if (dispatcher->GetConnectionMatcher()(AttributeMap{}, AttributeMap{}))
                    ++answers;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(answers.load(), 800);
    EXPECT_EQ(g_counted.load(), 800);
}
