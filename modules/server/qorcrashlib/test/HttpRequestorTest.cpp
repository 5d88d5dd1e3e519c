// The crash reporter's HTTP client: what it applies from the configuration, its sessions,
// and how it reads the collection service's JSON replies (staged by the local service).

#include "Config.h"
#include "HTTPException.h"
#include "HttpRequestor.h"
#include "qorcore/AppConfig.h"
#include "qorcore/CurlException.h"
#include "qorcore/TBuffer.h"
#include "qorsys/QorErrorsError.h"
#include "testsupport/CollectionServicePeer.h"
#include "testsupport/ScopedEnv.h"
#include "testsupport/ExpectThrown.h"
#include "testsupport/CapturedOutput.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <string>

using namespace QorErrorReporting;

namespace {

constexpr long long kWait = 30000;

// The custom proxy and the Config singleton belong to the whole process, so this fixture puts both
// into a known state around each test. A test calls Configure first and builds its HttpRequestor
// afterwards, because the constructor is what applies the settings.
class HttpRequestorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.UnsetProxies();
        env.Unset("qorcrashreporter_disable_cert_validation");
        env.Set("HOME", dir / "home");
        env.Set("XDG_STATE_HOME", dir / "state");
        AppConfig::GetInstance().Reset();
        TNetworkAccessManager::SetCustomProxy(nullptr);
        // The singleton is given the address of a fixture member, so TearDown must take it back
        // before the fixture is destroyed; otherwise a later test could reach a dead Config.
        Singleton<Config>::SetTestInstance(&config);
    }
    void TearDown() override
    {
        Singleton<Config>::SetTestInstance(nullptr);
        TNetworkAccessManager::SetCustomProxy(nullptr);
    }

    // Gives the settings a file of their own (config1.yml, config2.yml and so on) and initializes
    // the same Config from it. Tests call this repeatedly and rely on nothing carrying over: a
    // case without a host must not see the host of the case before it.
    void Configure(const std::string& settings)
    {
        const std::string path = dir / ("config" + std::to_string(++files) + ".yml");
        qortest::WriteFile(path, settings);
        config.Initialize(TPath(path));
    }

    // Declared first and therefore destroyed last, after the environment and configuration that
    // refer to paths inside it.
    qortest::TempDir dir;
    qortest::ScopedEnv env;
    Config config;
    int files = 0;
};

// Adds a running service and a requestor built without a Configure call, so these tests exercise
// the client with no settings file.
class RequestorAndService : public HttpRequestorTest {
protected:
    void SetUp() override
    {
        HttpRequestorTest::SetUp();
        service = std::make_unique<qortest::CollectionServicePeer>(dir / "svc");
        // The path of the CA file comes from the service, so the service has to exist first. The
        // variable is set before the requestor is built, so it is in place whenever the client
        // looks for it.
        env.Set("SSL_CERT_FILE", service->CaFile());
        requestor = std::make_unique<HttpRequestor>();
    }

    // The JSON object of a key reply whose body the service replaces by `body`.
    Json::Object JsonOfReply(const std::string& body)
    {
        // The fault is staged before the request it is meant for, and each call stages one and
        // sends one.
        service->AddFault({{"kind", "key"}, {"action", "body"}, {"body", body}});
        auto reply = requestor->Get(TNetworkRequest(TUrl(TString::fromStdString(service->KeyUrl()))));
        // A function that returns a value cannot use ASSERT_TRUE, so a failed wait is recorded and
        // the call goes on. Exceptions from the JSON helper pass to the caller, which JsonReplies
        // depends on.
        EXPECT_TRUE(reply->Wait(kWait));
        return requestor->GetJsonFromResponse(*reply);
    }

    // Declared before the requestor, so the requestor is destroyed while the service still exists.
    std::unique_ptr<qortest::CollectionServicePeer> service;
    std::unique_ptr<HttpRequestor> requestor;
};

} // namespace

TEST_F(HttpRequestorTest, ProxyFromTheConfiguration)
{
    // A host alone is enough to install a proxy. A port outside 0 to 65535 becomes 0 instead of
    // preventing that, so 70000 gives port 0, and credentials count only as a pair: with just
    // "alice" or just the password, both stay empty.
    struct Case {
        const char* what;
        const char* settings;
        bool installed;
        int port;
        const char* user;
        const char* password;
    } const cases[] = {
        {"complete", "host: proxy.example\nport: 3128\nusername: alice\npassword: s3cret", true, 3128, "alice", "s3cret"},
        {"port 0", "host: proxy.example\nport: 0", true, 0, "", ""},
        {"negative port", "host: proxy.example\nport: -8080", true, 0, "", ""},
        {"port beyond 65535", "host: proxy.example\nport: 70000", true, 0, "", ""},
        {"user name alone", "host: proxy.example\nport: 80\nusername: alice", true, 80, "", ""},
        {"password alone", "host: proxy.example\nport: 80\npassword: s3cret", true, 80, "", ""},
        {"no host", "port: 3128\nusername: alice\npassword: s3cret", false, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The table leaves out the common key prefix, which is put back line by line: "port: 3128"
        // becomes "servercrashupload.proxy_server_port: 3128".
        std::string settings;
        std::istringstream lines(c.settings);
        for (std::string line; std::getline(lines, line);)
            settings += "servercrashupload.proxy_server_" + line + "\n";
        Configure(settings);
        // The proxy outlives the requestor that installed it. Without this reset the "no host"
        // case would find the one left by "password alone".
        TNetworkAccessManager::SetCustomProxy(nullptr);
        HttpRequestor requestor;
        const auto proxy = TNetworkAccessManager::GetCustomProxy();
        ASSERT_EQ(bool(proxy), c.installed);
        if (!proxy)
            continue;
        EXPECT_EQ(proxy->type(), QNetworkProxy::HttpProxy);
        EXPECT_EQ(proxy->hostName().toStdString(), "proxy.example");
        EXPECT_EQ(proxy->port(), c.port);
        EXPECT_EQ(proxy->user().toStdString(), c.user);
        EXPECT_EQ(proxy->password().toStdString(), c.password);
    }
}

TEST_F(RequestorAndService, UserAgentAndOneSessionPerRequest)
{
    const TNetworkRequest request(TUrl(TString::fromStdString(service->KeyUrl())));
    // Both requests are started before either is waited for, and both replies stay alive during
    // the comparison, so equal session values could not come from a freed session whose address
    // was reused.
    auto first = requestor->Get(request);
    auto second = requestor->Get(request);
    EXPECT_NE(first->GetSession(), second->GetSession());
    ASSERT_TRUE(first->Wait(kWait));
    ASSERT_TRUE(second->Wait(kWait));
    EXPECT_EQ(first->GetStatusCode(), 200);
    const std::string expected = "qorcrashreporter/" + AppConfig::GetInstance().GetBuildVersion().toStdString();
    for (const auto& entry : service->Requests("key"))
        EXPECT_EQ(entry["headers"]["User-Agent"], expected);

    // A POST through the requestor, read back through its JSON helpers.
    TNetworkRequest registration(TUrl(TString::fromStdString(service->Url() + "/crash?customerId=c")));
    registration.AddHeader(u"Content-Type: application/json");
    TBuffer empty;
    auto reply = requestor->Post(registration, empty);
    ASSERT_TRUE(reply->Wait(kWait));
    // The streamed text is evaluated only when the check fails, so a passing run does not read the
    // body ahead of GetJsonFromResponse.
    EXPECT_EQ(reply->GetStatusCode(), 200) << reply->ReadAll().toStdString();
    // An absent or non-string crash_id already throws inside the helper; the check itself is about
    // an empty one.
    EXPECT_FALSE(requestor->GetValueFromJsonObject(requestor->GetJsonFromResponse(*reply), u"crash_id").isEmpty());
}

TEST_F(HttpRequestorTest, CertificateSwitchWarnsAndAcceptsAnUntrustedService)
{
    // This test uses the plain fixture, which does not point SSL_CERT_FILE at the service's CA.
    // With validation on, the connection therefore has to fail.
    qortest::CollectionServicePeer untrusted(dir / "untrusted", "untrusted");
    const TNetworkRequest request(TUrl(TString::fromStdString(untrusted.KeyUrl())));
    struct Case {
        const char* settings;
        bool switchedOff;
    } const cases[] = {{"", false}, {"servercrashupload.disable_cert_validation: TRUE\n", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        Configure(c.settings);
        // The requestor is constructed inside the capturing lambda, because the warning is printed
        // during construction, yet it must outlive the lambda to send the request.
        std::optional<HttpRequestor> requestor;
        const std::string logged = qortest::StdoutOf([&] { requestor.emplace(); });
        EXPECT_EQ(requestor->GetNetworkAccessManager()->GetAllowInvalidCertificates(), c.switchedOff);
        EXPECT_EQ(logged.find(TString(HttpRequestor::kCertificateWarning).toStdString()) != std::string::npos,
                  c.switchedOff)
            << logged;
        auto reply = requestor->Get(request);
        // Get itself must return normally in both cases; a rejected certificate surfaces from
        // Wait.
        if (c.switchedOff) {
            EXPECT_TRUE(reply->Wait(kWait));
            EXPECT_EQ(reply->GetStatusCode(), 200);
        } else {
            EXPECT_THROW(reply->Wait(kWait), CurlException);
        }
    }
}

TEST_F(RequestorAndService, JsonReplies)
{
    // An object without members is a valid reply, unlike the empty body further down, which
    // throws.
    EXPECT_TRUE(JsonOfReply("{}").empty());

    // Members are found by exact name, the first of two equal names winning, in every object.
    const Json::Object object = JsonOfReply(R"({"o":{"k":"1","k":"2"},"crash_id":"first","crash_id":"second","n":5})");
    EXPECT_EQ(requestor->GetValueFromJsonObject(object, u"crash_id").toStdString(), "first");
    EXPECT_EQ(requestor->GetValueFromJsonObject(Json::GetObject(object.at("o")), u"k").toStdString(), "1");
    // Two different failures with separate error sites: "Crash_Id" differs from a present member
    // only in case and counts as missing, while "n" is found but holds the number 5.
    struct Missing {
        const char* name;
        const char* message;
        std::uint32_t site;
    } const missing[] = {
        {"Crash_Id", "Entry 'Crash_Id' not found in response", 0x8F23B71A},
        {"upload_id", "Entry 'upload_id' not found in response", 0x8F23B71A},
        {"n", "Entry 'n' in response is not a string", 0x3C2E7A03},
    };
    for (const auto& m : missing) {
        const auto e = qortest::ExpectThrown<QorvaneException>([&] { requestor->GetValueFromJsonObject(object, TString(m.name)); });
        EXPECT_EQ(e.GetMessage().toStdString(), m.message);
        EXPECT_EQ(e.GetError().GetId(), m.site);
        EXPECT_EQ(e.GetErrorInfo().source, TError::ErrorSource::Application);
    }

    // A NUL byte ends the text that is parsed.
    EXPECT_EQ(requestor->GetValueFromJsonObject(JsonOfReply(std::string(R"({"a":"x"})") + '\0' + "garbage"), u"a")
                  .toStdString(),
              "x");

    // Anything but a JSON object fails as the reporter's own error, quoted at most 2 KiB.
    const std::string longText(5000, 'z');
    // Far deeper than the JSON reader allows. It has to end in the same exception as any other bad
    // text and must not exhaust the stack.
    const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // Texts up to 2048 bytes are quoted whole. The 5000-byte one is cut to 2048 and "..." is
    // added, which makes 2051 characters.
    struct Bad {
        std::string body;
        std::string quoted;
    } const bad[] = {
        {"", ""},
        {"plain text", "plain text"},
        {R"({"a":"trunc)", R"({"a":"trunc)"},
        {"[1,2]", "[1,2]"},
        {"\"text\"", "\"text\""},
        {longText, longText.substr(0, 2048) + "..."},
        {deep, deep.substr(0, 2048) + "..."},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.body.substr(0, 20));
        const auto e = qortest::ExpectThrown<QorvaneException>([&] { JsonOfReply(b.body); });
        EXPECT_EQ(e.GetMessage().toStdString(), "Unable to retrieve JSON data from network reply. Reply: '" + b.quoted + "'");
        EXPECT_EQ(e.GetErrorName().toStdString(), "QorvaneException_AutoGen_0xF88E591E");
    }
}

TEST(HttpRequestorQuote, CutsOnACharacterBoundary)
{
    // The two bytes of "ä" are the 2048th and 2049th, so a cut at 2048 would split them; the quote
    // stops after 2047 instead. The literal is in two pieces because "b" and "c" are hex digits
    // and would otherwise be read as part of the \xA4 escape.
    const QByteArray text = QByteArray(2047, 'a') + QByteArray("\xC3\xA4" "bc");
    EXPECT_EQ(HttpRequestor::QuoteReply(text), TString(QByteArray(2047, 'a')) + u"...");
    EXPECT_EQ(HttpRequestor::QuoteReply("short"), TString("short"));
}

TEST(HTTPExceptionTest, CarriesCodeResultAndCodedError)
{
    const QorvaneError error = QorErrorsError::AutoGenError_0x8F23B71A();
    const HTTPException original(503, u"message", u"result", error);
    EXPECT_EQ(original.GetCode(), 503);
    EXPECT_EQ(original.GetResult().toStdString(), "result");
    EXPECT_EQ(original.GetMessage().toStdString(), "message");
    EXPECT_EQ(original.GetError(), error);
    // Neither the source nor the status code is a constructor argument here, so these two checks
    // cover what the exception supplies beyond its inputs.
    EXPECT_EQ(original.GetErrorInfo().source, TError::ErrorSource::Application);
    EXPECT_EQ(original.GetErrorInfo().statusCode, 2);

    // The caller owns the clone, hence the unique_ptr.
    std::unique_ptr<HTTPException> clone(original.Clone());
    EXPECT_EQ(clone->GetCode(), 503);
    EXPECT_EQ(clone->GetResult(), original.GetResult());
    try {
        // The handler below matches only if Throw keeps the derived type; thrown as a base class,
        // the exception would escape the test and fail it.
        clone->Throw();
        ADD_FAILURE() << "Throw returned";
    } catch (const HTTPException& thrown) {
        EXPECT_EQ(thrown.GetCode(), 503);
        EXPECT_EQ(thrown.GetMessage().toStdString(), "message");
        EXPECT_EQ(thrown.GetError(), error);
    }
    // Starts with a different code and result, so the checks below can pass only if the assignment
    // replaced them.
    HTTPException assigned(0, u"", u"", QorvaneError::NoError());
    assigned = original;
    EXPECT_EQ(assigned.GetCode(), 503);
    EXPECT_EQ(assigned.GetResult().toStdString(), "result");
}
