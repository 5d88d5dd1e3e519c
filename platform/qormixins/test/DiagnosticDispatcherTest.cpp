/*
 * Tests the diagnostic dispatcher at two levels. The first tests pass JSON text straight to Handle
 * and HandleAdmin and compare the answers as text. The later ones let the services object make a
 * dispatcher and drive it over in-memory connections, with request, data and admin traffic each on
 * a pair of its own. The answers depend on process-wide options, feature flags and registered
 * providers, so the fixture clears these around its tests.
 */
#include "qormixins/DiagnosticDispatcher.h"
#include "qormixins/ExternalProtocolServices.h"
#include "qormixins/PipeMessageSink.h"
#include "qormixins/PipeMessageSource.h"
#include "qormixins/ProviderRegistry.h"

#include "qorcore/AppConfig.h"
#include "qorcoredata/FeatureFlags.h"
#include "qorcoreplatform/ObjectFactory.h"
#include "testsupport/MemoryConnection.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <string>
#include <thread>

using ExternalProtocol::Location;
using ExternalProtocol::PipeMessageSink;
using ExternalProtocol::PipeMessageSource;
using qortest::MemoryConnection;

namespace {

class DispatcherTest : public ::testing::Test {
protected:
    // Clears the state before the test as well, because tests outside this fixture share the same
    // singletons and may have left something in them.
    void SetUp() override
    {
        AppConfig::GetInstance().Reset();
        FeatureFlags::GetMutable().ResetAll();
        Connect::ProviderRegistry::Instance().Clear();
    }
    void TearDown() override
    {
        AppConfig::GetInstance().Reset();
        FeatureFlags::GetMutable().ResetAll();
        Connect::ProviderRegistry::Instance().Clear();
    }

    DiagnosticDispatcher::Reply Handle(const std::string& request, bool fromListener = false)
    {
        // Each request gets a new dispatcher, so nothing carries over from one call to the next.
        // The 7 is the client number that the Info answer reports.
        DiagnosticDispatcher dispatcher(ExternalProtocolServices::Instance(), 7, fromListener, nullptr, nullptr, nullptr);
        return dispatcher.Handle(request);
    }
};

} // namespace

TEST_F(DispatcherTest, EachRequestGetsItsAnswer)
{
    AppOptions::Map options;
    options.SetOption(u"LogLevel", u"warn");
    options.SetOption(u"ProxyPassword", u"hunter2");
    AppConfig::GetInstance().SetAppOptions(options);
    // This id is asked for twice below, as LogActivityContext and as hex text in lower case, and
    // both must find the same flag.
    FeatureFlags::GetMutable().Enable(0x5D240A34);
    // Null providers are enough here, as the listing gives only class names. The class "hidden"
    // has just a platform provider and must be absent from the list.
    Connect::ProviderRegistry::Instance().Register(u"alpha", nullptr);
    Connect::ProviderRegistry::Instance().Register(u"beta", nullptr);
    Connect::ProviderRegistry::Instance().SetPlatformProvider(u"hidden", nullptr);

    // Answers are compared as text, so the order of keys and the spacing count. In requests the
    // order is free and extra keys are ignored, as the second case shows. An unknown flag name is
    // answered as off, not as an error, and the last case is malformed because the byte ff cannot
    // occur in UTF-8.
    const struct {
        const char* request;
        const char* response;
    } cases[] = {
        {R"({"op":"Echo","text":"grüße \"x\" \\ ✓"})", R"({"op":"Echo","text":"grüße \"x\" \\ ✓"})"},
        {R"({"text":"first","op":"Echo","extra":1})", R"({"op":"Echo","text":"first"})"},
        {R"({"op":"Echo"})", R"({"error":"Echo needs a text"})"},
        {R"({"op":"Echo","text":5})", R"({"error":"Echo needs a text"})"},
        {R"({"op":"GetOption","key":"LogLevel"})", R"({"key":"LogLevel","set":true,"value":"warn"})"},
        {R"({"op":"GetOption","key":"Missing"})", R"({"key":"Missing","set":false,"value":""})"},
        {R"({"op":"GetOption","key":"ProxyPassword"})", R"({"key":"ProxyPassword","set":true,"value":"***"})"},
        {R"({"op":"GetOption"})", R"({"error":"GetOption needs a key"})"},
        {R"({"op":"IsFeatureOn","name":"LogActivityContext"})", R"({"name":"LogActivityContext","on":true})"},
        {R"({"op":"IsFeatureOn","name":"0x5d240a34"})", R"({"name":"0x5d240a34","on":true})"},
        {R"({"op":"IsFeatureOn","name":"HiveConnectionClass"})", R"({"name":"HiveConnectionClass","on":false})"},
        {R"({"op":"IsFeatureOn","name":"NoSuchFlag"})", R"({"name":"NoSuchFlag","on":false})"},
        {R"({"op":"ListConnectionClasses"})", R"({"classes":["alpha","beta"]})"},
        {R"({"op":"SendData","bytes":0})", R"({"error":"SendData needs bytes from 1 to 16777216"})"},
        {R"({"op":"SendData","bytes":16777217})", R"({"error":"SendData needs bytes from 1 to 16777216"})"},
        {R"({"op":"SendData","bytes":"5"})", R"({"error":"SendData needs bytes from 1 to 16777216"})"},
        {R"({"op":"SendData","bytes":2.5})", R"({"error":"SendData needs bytes from 1 to 16777216"})"},
        {R"({"op":"Ping"})", R"({"error":"unknown op"})"},
        {R"({"op":"ReadFile","path":"/etc/passwd"})", R"({"error":"unknown op"})"},
        {"not json", R"({"error":"malformed request"})"},
        {R"([{"op":"Echo"}])", R"({"error":"malformed request"})"},
        {R"({"op":5})", R"({"error":"malformed request"})"},
        {"{\"op\":\"Echo\",\"text\":\"\xff\"}", R"({"error":"malformed request"})"},
    };
    for (const auto& c : cases) {
        const DiagnosticDispatcher::Reply reply = Handle(c.request);
        EXPECT_EQ(reply.response, c.response) << c.request;
        // Only an accepted SendData asks for data to be sent, and only Goodbye ends the client, so
        // neither field may be set by these requests, including the refused ones.
        EXPECT_EQ(reply.dataBytes, 0u) << c.request;
        EXPECT_FALSE(reply.done) << c.request;
    }

    // The upper limit itself is accepted; the table above has the refusal for one byte more.
    // Handle only reports how many bytes are due, it does not send them.
    const DiagnosticDispatcher::Reply data = Handle(R"({"op":"SendData","bytes":16777216})");
    EXPECT_EQ(data.response, R"({"ok":true})");
    EXPECT_EQ(data.dataBytes, 16777216u);
    const DiagnosticDispatcher::Reply goodbye = Handle(R"({"op":"Goodbye"})");
    EXPECT_EQ(goodbye.response, R"({"ok":true})");
    // The answer text is the same as for SendData, so the done mark is what tells the two apart.
    EXPECT_TRUE(goodbye.done);
}

TEST_F(DispatcherTest, InfoStatesWhatTheServerSetUpWithoutSecrets)
{
    AppOptions::Map options;
    options.SetOption(u"LogLevel", u"info");
    options.SetOption(u"apiToken", u"s3cr3t");
    AppConfig& config = AppConfig::GetInstance();
    config.SetAppOptions(options);
    config.SetProductEdition(5);
    config.SetTestMode(true);
    const std::string info = Handle(R"({"op":"Info"})", true).response;
    // A search backwards from position 0 can match only at the very start, so the result 0 means
    // that the answer begins with this text. What follows the client number is left open.
    EXPECT_EQ(info.rfind(R"({"op":"Info","fromListener":true,"testMode":true,"edition":5,"language":"",)"
                         R"("options":{"LogLevel":"info","apiToken":"***"},"client":7,)", 0), 0u)
        << info;
    // Searches the whole answer, including the part after the compared beginning.
    EXPECT_EQ(info.find("s3cr3t"), std::string::npos);
}

TEST_F(DispatcherTest, AnAnswerTooLargeForOneMessageIsRefused)
{
    // Each quote doubles when escaped, so the echo would exceed the largest message.
    const std::string text(9u << 20, '"');
    // The text is 9437184 quotes, which become 18874368 characters once escaped, so the size has
    // to be judged on the finished answer and not on the text received.
    nlohmann::json request{{"op", "Echo"}, {"text", text}};
    EXPECT_EQ(Handle(request.dump()).response, R"({"error":"response too large"})");
}

TEST(DispatcherAdmin, PingIsAnsweredAndNothingElse)
{
    // The admin side needs no dispatcher object. Echo, which Handle answers, is an unknown op
    // here.
    EXPECT_EQ(DiagnosticDispatcher::HandleAdmin(R"({"op":"Ping"})"), R"({"op":"Pong"})");
    EXPECT_EQ(DiagnosticDispatcher::HandleAdmin(R"({"op":"Echo","text":"x"})"), R"({"error":"unknown op"})");
    EXPECT_EQ(DiagnosticDispatcher::HandleAdmin("Ping"), R"({"error":"malformed request"})");
}

namespace {

// One client's three connections, with the server's endpoints and the client's ends.
struct Wires {
    using Ends = std::pair<std::unique_ptr<MemoryConnection>, std::unique_ptr<MemoryConnection>>;
    // In each pair the first end is the server's and the second the client's. The pairs are
    // declared before the references and pipes below because members are initialised in this order
    // and those bind to the ends.
    Ends requestEnds = MemoryConnection::Pair();
    Ends dataEnds = MemoryConnection::Pair();
    Ends adminEnds = MemoryConnection::Pair();
    MemoryConnection& requestServer = *requestEnds.first;
    MemoryConnection& dataClient = *dataEnds.second;
    MemoryConnection& adminClient = *adminEnds.second;
    // The admin endpoints are shared pointers because they are handed over to MakeDispatcher,
    // while request, response and data are passed by reference to each ProcessNext call.
    std::shared_ptr<PipeMessageSource> adminIn =
        std::make_shared<PipeMessageSource>(u"AdminIn", *adminEnds.first, Location::Server);
    std::shared_ptr<PipeMessageSink> adminOut =
        std::make_shared<PipeMessageSink>(u"AdminOut", *adminEnds.first, Location::Server);
    PipeMessageSource request{u"Request", *requestEnds.first, Location::Server};
    PipeMessageSink response{u"Response", *requestEnds.first, Location::Server};
    PipeMessageSink data{u"Data", *dataEnds.first, Location::Server};
    PipeMessageSink clientRequest{u"client request", *requestEnds.second, Location::Client};
    PipeMessageSource clientResponse{u"client response", *requestEnds.second, Location::Client};
    PipeMessageSource clientData{u"client data", *dataEnds.second, Location::Client};
    PipeMessageSink clientAdminOut{u"client admin", *adminEnds.second, Location::Client};
    PipeMessageSource clientAdminIn{u"client admin", *adminEnds.second, Location::Client};
};

} // namespace

TEST_F(DispatcherTest, ServesAClientUntilGoodbyeWhileAdminIsAnswered)
{
    Wires w;
    const auto services = ExternalProtocolServices::Instance();
    // The services object is shared by the whole process, so the count is compared with its value
    // at the start and not with zero.
    const int before = services->ActiveClients();
    services->BeginClient();
    // BeginClient and MakeDispatcher together add exactly one client. The dispatcher is declared
    // after the wires, so it is destroyed before the connections its admin endpoints use.
    RefCntPtr<ExternalProtocol::IDispatcher> dispatcher = services->MakeDispatcher(w.adminIn, w.adminOut, nullptr, false);
    EXPECT_EQ(services->ActiveClients(), before + 1);

    // The loop needs its own thread because ProcessNext waits for a request that this thread has
    // yet to write. It uses the wires and the dispatcher by reference, so it must end before they
    // do.
    auto loop = std::async(std::launch::async, [&] {
        while (!dispatcher->IsDone())
            dispatcher->ProcessNext(w.request, w.response, w.data);
    });
    // The loop waits for a request; the admin connection is answered meanwhile.
    w.clientAdminOut.Write(R"({"op":"Ping"})");
    EXPECT_EQ(w.clientAdminIn.Read(), R"({"op":"Pong"})");

    w.clientRequest.Write(R"({"op":"SendData","bytes":70000})");
    EXPECT_EQ(w.clientResponse.Read(), R"({"ok":true})");
    // The 4 is the length prefix in front of the 70000 data bytes.
    EXPECT_EQ(w.dataClient.Available(), 4u + 70000u); // the data went out before the answer
    const std::string bytes = w.clientData.Read();
    ASSERT_EQ(bytes.size(), 70000u);
    // DataByte gives the byte expected at an offset, so the content is checked by position and not
    // just by length.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], DiagnosticDispatcher::DataByte(i));

    w.clientRequest.Write(R"({"op":"Goodbye"})");
    EXPECT_EQ(w.clientResponse.Read(), R"({"ok":true})");
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Rethrows here an exception that ended the loop on its thread.
    loop.get();
    EXPECT_TRUE(dispatcher->IsDone());

    // Finish ends the admin side although the client never closed it.
    auto finish = std::async(std::launch::async, [&] { dispatcher->Finish(); });
    ASSERT_EQ(finish.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_THROW(w.clientAdminIn.Read(), IPC_Connection::ipc_connection_closed);
    // The client stops counting once the dispatcher is released, so the reference is dropped
    // before the count is checked.
    dispatcher = nullptr;
    EXPECT_EQ(services->ActiveClients(), before);
}

TEST_F(DispatcherTest, ABrokenAdminFrameClosesOnlyTheAdminConnection)
{
    Wires w;
    RefCntPtr<ExternalProtocol::IDispatcher> dispatcher =
        ExternalProtocolServices::Instance()->MakeDispatcher(w.adminIn, w.adminOut, nullptr, false);
    // Written to the connection directly, because a sink would put a valid length in front. The
    // four bytes are read as the length 4294967295, which is refused.
    w.adminClient.Write("\xff\xff\xff\xff", 4);
    // Waits for the admin side to close, so the request below is certain to be served after the
    // failure.
    EXPECT_THROW(w.clientAdminIn.Read(), IPC_Connection::ipc_connection_closed);

    w.clientRequest.Write(R"({"op":"Echo","text":"still"})");
    // Can run on this thread without blocking, since the whole request is already in the
    // connection.
    dispatcher->ProcessNext(w.request, w.response, w.data);
    EXPECT_EQ(w.clientResponse.Read(), R"({"op":"Echo","text":"still"})");
    dispatcher->Finish();
}

TEST_F(DispatcherTest, ACancelledClientIsDoneWithoutReadingFurther)
{
    Wires w;
    const auto cancel = makeRefCnt<AsyncTask::CancelEvent>();
    RefCntPtr<ExternalProtocol::IDispatcher> dispatcher =
        ExternalProtocolServices::Instance()->MakeDispatcher(w.adminIn, w.adminOut, cancel, true);
    w.clientRequest.Write(R"({"op":"Echo","text":"late"})");
    // Signalled after the request is written but before ProcessNext, so the dispatcher has both a
    // waiting request and a cancelled client and must heed the cancellation.
    cancel->Signal();
    dispatcher->ProcessNext(w.request, w.response, w.data);
    EXPECT_TRUE(dispatcher->IsDone());
    // The request is still unread at the server's end.
    EXPECT_GT(w.requestServer.Available(), 0u);
    dispatcher->Finish();
}

TEST(ExternalProtocolServicesTest, TheObjectFactoryOffersOneServicesObject)
{
    ExternalProtocolServices::RegisterWithObjectFactory();
    // Create hands out the existing object, the same one that Instance returns, and not a new one
    // for each call.
    const RefCntPtr<RefCntObject> first = ObjectFactory::Create(u"QorMixins", u"ExternalProtocolServices");
    const RefCntPtr<RefCntObject> second = ObjectFactory::Create(u"QorMixins", u"ExternalProtocolServices");
    EXPECT_TRUE(first && first.get() == second.get());
    EXPECT_EQ(first.get(), ExternalProtocolServices::Instance().get());
    // Takes the registration back, after which Create returns null for this name.
    ExternalProtocolServices::UnregisterFromObjectFactory();
    EXPECT_FALSE(ObjectFactory::Create(u"QorMixins", u"ExternalProtocolServices"));
}
