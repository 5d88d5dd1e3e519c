// The network layer against real peers: the local HTTPS collection service (its own CA
// through SSL_CERT_FILE, fault injection), the CONNECT proxy with Basic authentication,
// and a plain loopback server for replies the service cannot stage.

#include "LoopbackHttpServer.h"
#include "qorcore/CurlException.h"
#include "qorcore/TBuffer.h"
#include "qorcore/TNetworkAccessManager.h"
#include "qorcore/TNetworkTransport.h"
#include "qorcoreplatform/TFile.h"
#include "testsupport/CollectionServicePeer.h"
#include "testsupport/ConnectProxyPeer.h"
#include "testsupport/ExpectThrown.h"
#include "testsupport/ScopedEnv.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr long long kWait = 30000;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string RandomBytes(std::size_t size, unsigned seed = 7)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes)
        c = char(random());
    return bytes;
}

std::string Sha256Hex(const std::string& bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

// A window of a file as the upload protocol streams a part: Size and Pos relative to the
// window, Read and Seek those of the whole file.
class FileWindow : public TFile {
public:
    FileWindow(const TPath& path, long long offset, long long length)
        : TFile(path, TIO::ReadOnly), m_offset(offset), m_length(length)
    {
        Seek(offset);
    }
    long long Size() const override { return m_length; }
    long long Pos() const override { return TFile::Pos() - m_offset; }

private:
    long long m_offset;
    long long m_length;
};

// Proxy variables would route the test's loopback requests; certificate locations would
// change whom the test trusts.
void ClearProxyEnvironment(qortest::ScopedEnv& env)
{
    env.UnsetProxies();
    env.Unset("SSL_CERT_FILE");
    env.Unset("SSL_CERT_DIR");
}

class NetworkLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearProxyEnvironment(env);
        TNetworkAccessManager::SetCustomProxy(nullptr);
        manager.SetUserAgentString(u"qorcrashreporter/test");
    }
    void TearDown() override
    {
        TNetworkAccessManager::SetCustomProxy(nullptr);
        TNetworkAccessManager::SetTransport(nullptr);
    }

    std::shared_ptr<TNetworkReply> Get(const std::string& url, std::shared_ptr<TNetworkSession> session = nullptr)
    {
        return manager.Get(TNetworkRequest(TUrl(TString::fromStdString(url))), std::move(session));
    }

    qortest::TempDir dir;
    qortest::ScopedEnv env;
    TNetworkAccessManager manager;
};

class NetworkService : public NetworkLayer {
protected:
    void SetUp() override
    {
        NetworkLayer::SetUp();
        service = std::make_unique<qortest::CollectionServicePeer>(dir / "svc");
        env.Set("SSL_CERT_FILE", service->CaFile());
    }

    // Registers an unencrypted crash upload and returns the address of part 1 of it,
    // asked for in `session`.
    std::string PartLocation(const std::shared_ptr<TNetworkSession>& session)
    {
        TNetworkRequest registration(TUrl(TString::fromStdString(service->Url() + "/crash?customerId=test")));
        registration.AddHeader(u"Content-Type: application/json");
        TBuffer empty;
        auto reply = manager.Post(registration, session, empty);
        EXPECT_TRUE(reply->Wait(kWait));
        const std::string crashId = nlohmann::json::parse(reply->ReadAll().toStdString())["crash_id"];

        const std::string name = "0123456789abcdef0123456789abcdef";
        const std::string base = service->Url() + "/crash/" + crashId + "/crash/" + name;
        TNetworkRequest uploadId(TUrl(TString::fromStdString(base + "?customerId=test")));
        uploadId.AddHeader(u"Content-Type: application/json");
        TBuffer metadata;
        metadata.Open(TIO::ReadWrite);
        metadata.Write(QByteArray(R"({"client-issue-id":"a","client-product-build":"1","client-product-type":"t",)"
                                  R"("client-channel":"c","system-os":"o","system-os-version":"1.2.3",)"
                                  R"("system-os-arch":"x86_64","client-product-beta":false,)"
                                  R"("type":"cash-upload-metadata","data":{"host":"h","domain":"d","process":"p"}})"));
        metadata.Seek(0);
        reply = manager.Post(uploadId, session, metadata);
        EXPECT_TRUE(reply->Wait(kWait));
        EXPECT_EQ(reply->GetStatusCode(), 200) << reply->ReadAll().toStdString();
        const std::string id = nlohmann::json::parse(reply->ReadAll().toStdString())["upload_id"];

        reply = Get(base + "/" + id + "/1?customerId=test", session);
        EXPECT_TRUE(reply->Wait(kWait));
        return nlohmann::json::parse(reply->ReadAll().toStdString())["location"];
    }

    nlohmann::json PartOne()
    {
        const nlohmann::json state = service->State();
        for (const auto& [crash, package] : state["packages"].items())
            for (const auto& [id, upload] : package["uploads"].items())
                return upload["parts"]["1"];
        return {};
    }

    std::unique_ptr<qortest::CollectionServicePeer> service;
};

} // namespace

TEST(TUrlTest, ServerTextIsSentByteForByte)
{
    struct Case {
        const char* text;
        const char* sent;
    } const cases[] = {
        // QUrl would turn "%7e" into "~" and "%2b" into "%2B": a signed address must not change.
        {"https://h:1/store/a%7eb/1?X-Sig=ab%2b%2F%3d&c=%41", "https://h:1/store/a%7eb/1?X-Sig=ab%2b%2F%3d&c=%41"},
        {"https://h/crash/crash%20%C3%A4%2F%2B%25%3Fx/crash/n?customerId=", "https://h/crash/crash%20%C3%A4%2F%2B%25%3Fx/crash/n?customerId="},
        // Text that cannot go on the wire as it is gets encoded.
        {"https://h/a b?q=ä", "https://h/a%20b?q=%C3%A4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TUrl(TString(c.text)).ToEncoded().toStdString(), c.sent) << c.text;

    TUrl changed(TString("https://h/a%7eb"));
    changed.setPath("/other");
    EXPECT_EQ(changed.ToEncoded().toStdString(), "https://h/other");
}

TEST(TUrlTest, RedactedTextKeepsNoCredentials)
{
    struct Case {
        const char* text;
        const char* shown;
    } const cases[] = {
        {"https://h:1/store/t/2?X-Qor-Credential=a%2Fb&X-Qor-Signature=s%2B%3D", "https://h:1/store/t/2?X-Qor-Credential=***&X-Qor-Signature=***"},
        {"https://alice:s3cret@h/crash?customerId=c#frag", "https://h/crash?customerId=***"},
        {"https://h/x?token&&a=", "https://h/x?***&a=***"},
        {"https://h:8443/base/crash/key", "https://h:8443/base/crash/key"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TUrl(TString(c.text)).ToRedactedString().toStdString(), c.shown) << c.text;
}

TEST(TBufferTest, OpenWriteSeekRead)
{
    TBuffer never;
    EXPECT_EQ(never.Size(), 0);
    EXPECT_FALSE(never.IsOpen());
    char c;
    EXPECT_THROW(never.Read(&c, 1), QorvaneException);

    TBuffer buffer;
    ASSERT_TRUE(buffer.Open(TIO::ReadWrite));
    buffer.Write(QByteArray("hello world"));
    buffer.Seek(6);
    buffer.Write(QByteArray("there!"));
    EXPECT_EQ(buffer.Data(), QByteArray("hello there!"));
    buffer.Seek(0);
    char out[32] = {};
    EXPECT_EQ(buffer.Read(out, sizeof out), 12u);
    EXPECT_TRUE(buffer.AtEnd());
    EXPECT_THROW(buffer.Seek(13), QorvaneException);

    // Write-only truncates, as a fresh document would expect; read-write keeps.
    ASSERT_TRUE(buffer.Open(TIO::ReadWrite));
    EXPECT_EQ(buffer.Size(), 12);
    ASSERT_TRUE(buffer.Open(TIO::WriteOnly));
    EXPECT_EQ(buffer.Size(), 0);
    EXPECT_THROW(buffer.Read(out, 1), QorvaneException);
}

TEST_F(NetworkService, GetOverTrustedTls)
{
    auto reply = Get(service->KeyUrl());
    EXPECT_FALSE(reply->IsFinished());
    EXPECT_TRUE(reply->Open(TIO::ReadWrite));
    ASSERT_TRUE(reply->Wait(kWait));
    EXPECT_EQ(reply->GetStatusCode(), 200);
    EXPECT_TRUE(TNetworkReply::IsSuccessStatus(reply->GetStatusCode()));
    EXPECT_TRUE(reply->GetErrorString().isEmpty());
    EXPECT_EQ(reply->ReadAll().toStdString(), service->PublicKeyPem());
    EXPECT_EQ(reply->GetHeaderValue(u"KEY-ID").toStdString(), service->KeyId());
    EXPECT_TRUE(reply->GetHeaderValue(u"no-such-header").isEmpty());
    EXPECT_EQ(reply->GetUrl().ToString().toStdString(), service->KeyUrl());
    const auto requests = service->Requests("key");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"]["User-Agent"], "qorcrashreporter/test");
}

TEST_F(NetworkService, CertificateValidation)
{
    qortest::CollectionServicePeer untrusted(dir / "untrusted", "untrusted");
    qortest::CollectionServicePeer wrongHost(dir / "wrong-host", "wrong-host");
    const std::string caDir = dir / "ca-dir";
    std::filesystem::create_directories(caDir);
    std::filesystem::copy_file(service->CaFile(), caDir + "/test-ca.pem");
    ASSERT_EQ(std::system(("openssl rehash " + caDir + " >/dev/null 2>&1").c_str()), 0);

    struct Case {
        const char* what;
        std::string url;
        const char* caFile; // "" leaves SSL_CERT_FILE unset
        const char* caDir;
        bool allowInvalid;
        bool passes;
    } const cases[] = {
        {"trusted, CA file", service->KeyUrl(), "ca", "", false, true},
        {"trusted, CA directory", service->KeyUrl(), "", "dir", false, true},
        {"trusted, system store only", service->KeyUrl(), "", "", false, false},
        {"self-signed", untrusted.KeyUrl(), "ca", "", false, false},
        {"other host name", wrongHost.KeyUrl(), "ca", "", false, false},
        {"self-signed, validation off", untrusted.KeyUrl(), "ca", "", true, true},
        {"other host name, validation off", wrongHost.KeyUrl(), "ca", "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        *c.caFile ? env.Set("SSL_CERT_FILE", service->CaFile()) : env.Unset("SSL_CERT_FILE");
        *c.caDir ? env.Set("SSL_CERT_DIR", caDir) : env.Unset("SSL_CERT_DIR");
        manager.SetAllowInvalidCertificates(c.allowInvalid);
        auto reply = Get(c.url);
        if (c.passes) {
            EXPECT_TRUE(reply->Wait(kWait));
            EXPECT_EQ(reply->GetStatusCode(), 200);
        } else {
            const auto e = qortest::ExpectThrown<CurlException>([&] { reply->Wait(kWait); });
            EXPECT_EQ(e.GetCode(), 60) << e.GetMessage().toStdString(); // CURLE_PEER_FAILED_VERIFICATION
            EXPECT_TRUE(e.GetMessage().contains(u"certificate") || e.GetMessage().contains(u"host name"))
                << e.GetMessage().toStdString();
            EXPECT_EQ(reply->GetStatusCode(), 0);
        }
    }
}

TEST_F(NetworkService, TimeOutLeavesStatusZero)
{
    service->AddFault({{"kind", "key"}, {"action", "delay"}, {"seconds", 5}});
    auto reply = Get(service->KeyUrl());
    const auto start = Clock::now();
    EXPECT_FALSE(reply->Wait(400));
    EXPECT_LT(SecondsSince(start), 4.0);
    EXPECT_TRUE(reply->IsTimedOut());
    EXPECT_EQ(reply->GetStatusCode(), 0);
    EXPECT_FALSE(reply->GetErrorString().isEmpty());
    EXPECT_FALSE(reply->Wait(kWait)) << "a reply is sent once";

    // A time-out of 0 gives up at once, without sending anything.
    const auto before = service->Requests().size();
    auto immediate = Get(service->KeyUrl());
    EXPECT_FALSE(immediate->Wait(0));
    EXPECT_EQ(immediate->GetStatusCode(), 0);
    EXPECT_EQ(service->Requests().size(), before);
}

TEST_F(NetworkService, TransportFailuresThrowWithTheirCause)
{
    const int closedPort = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        ::close(fd);
        return int(ntohs(a.sin_port));
    }();
    struct Case {
        const char* what;
        nlohmann::json fault;
        std::string url;
        int code;
        const char* cause;
    } const cases[] = {
        {"refused", nullptr, "https://127.0.0.1:" + std::to_string(closedPort) + "/crash/key?sig=s3cret", 7, "refused"},
        {"closed without reply", {{"kind", "key"}, {"action", "drop"}}, service->KeyUrl(), 52, "Empty reply"},
        {"reset", {{"kind", "key"}, {"action", "drop"}, {"reset", true}}, service->KeyUrl(), 56, "reset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.fault.is_null())
            service->AddFault(c.fault);
        auto reply = Get(c.url);
        const auto e = qortest::ExpectThrown<CurlException>([&] { reply->Wait(kWait); });
        EXPECT_EQ(e.GetCode(), c.code) << e.GetMessage().toStdString();
        EXPECT_TRUE(e.GetMessage().contains(TString(c.cause))) << e.GetMessage().toStdString();
        EXPECT_TRUE(e.GetMessage().startsWith(u"GET https://127.0.0.1:")) << e.GetMessage().toStdString();
        EXPECT_FALSE(e.GetMessage().contains(u"s3cret")) << e.GetMessage().toStdString();
        // The same outcome on every later wait.
        EXPECT_THROW(reply->Wait(kWait), CurlException);
    }
}

TEST_F(NetworkLayer, RedirectIsTheReply)
{
    qortest::LoopbackHttpServer server([](const auto&) {
        return qortest::LoopbackHttpServer::Reply(302, "Found", "", "Location: /elsewhere\r\n");
    });
    auto reply = Get(server.Url("/here"));
    ASSERT_TRUE(reply->Wait(kWait));
    EXPECT_EQ(reply->GetStatusCode(), 302);
    EXPECT_FALSE(TNetworkReply::IsSuccessStatus(302));
    EXPECT_EQ(reply->GetErrorString().toStdString(), "Server replied: 302 Found");
    EXPECT_EQ(reply->GetHeaderValue(u"location").toStdString(), "/elsewhere");
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(NetworkLayer, ReplyBodyIsCapped)
{
    const std::string big = RandomBytes(3 * 1024 * 1024);
    qortest::LoopbackHttpServer server([&](const auto&) { return qortest::LoopbackHttpServer::Reply(503, "Busy", big); });
    auto reply = Get(server.Url("/big"));
    ASSERT_TRUE(reply->Wait(kWait));
    EXPECT_EQ(reply->GetStatusCode(), 503);
    EXPECT_TRUE(TNetworkReply::IsServerErrorStatus(503));
    EXPECT_TRUE(reply->IsBodyTruncated());
    EXPECT_EQ(reply->ReadAll().size(), TNetworkReply::kMaxBodyBytes);
    EXPECT_EQ(reply->ReadAll().toStdString(), big.substr(0, TNetworkReply::kMaxBodyBytes));
}

TEST_F(NetworkLayer, RequestsAsSent)
{
    qortest::LoopbackHttpServer server([](const auto&) { return qortest::LoopbackHttpServer::Reply(200, "OK", "{}"); });
    const auto send = [&](TNetworkReply::Operation operation, const std::vector<TString>& headers, TIO& body) {
        TNetworkRequest request(TUrl(TString::fromStdString(server.Url("/doc"))));
        for (const auto& h : headers)
            request.AddHeader(h);
        auto reply = operation == TNetworkReply::Operation::Post ? manager.Post(request, nullptr, body)
                                                                 : manager.Put(request, nullptr, body);
        EXPECT_TRUE(reply->Wait(kWait));
        return server.Requests().back();
    };

    TBuffer json;
    json.Open(TIO::ReadWrite);
    json.Write(QByteArray(R"({"a":1})"));
    json.Seek(0);
    auto sent = send(TNetworkReply::Operation::Post, {u"Content-Type: application/json"}, json);
    EXPECT_EQ(sent.head.substr(0, 15), "POST /doc HTTP/");
    EXPECT_NE(sent.head.find("\r\nContent-Type: application/json"), std::string::npos) << sent.head;
    EXPECT_NE(sent.head.find("\r\nContent-Length: 7"), std::string::npos) << sent.head;
    EXPECT_NE(sent.head.find("\r\nUser-Agent: qorcrashreporter/test"), std::string::npos) << sent.head;
    EXPECT_EQ(sent.body, R"({"a":1})");

    // "Name:" with no value keeps the header out, the form type a POST would get included.
    TBuffer never;
    sent = send(TNetworkReply::Operation::Post, {u"Content-Type:"}, never);
    EXPECT_EQ(sent.head.find("Content-Type"), std::string::npos) << sent.head;
    EXPECT_NE(sent.head.find("\r\nContent-Length: 0"), std::string::npos) << sent.head;

    // A body is the stream's bytes from its position on.
    const std::string path = dir / "body.bin";
    qortest::WriteFile(path, "0123456789");
    TFile file(TPath(path), TIO::ReadOnly);
    file.Seek(3);
    sent = send(TNetworkReply::Operation::Put, {}, file);
    EXPECT_EQ(sent.head.substr(0, 14), "PUT /doc HTTP/");
    EXPECT_EQ(sent.body, "3456789");
}

TEST_F(NetworkLayer, BodyStreamFailures)
{
    qortest::LoopbackHttpServer server([](const auto&) { return qortest::LoopbackHttpServer::Reply(200, "OK", ""); });
    const TNetworkRequest request(TUrl(TString::fromStdString(server.Url("/part"))));

    // A stream that announces more than it holds: the request is not sent short.
    class Short : public TBuffer {
    public:
        Short() : TBuffer(QByteArray(10, 'x')) { Open(TIO::ReadOnly); }
        long long Size() const override { return 100; }
    } shortStream;
    auto reply = manager.Put(request, nullptr, shortStream);
    const auto e = qortest::ExpectThrown<CurlException>([&] { reply->Wait(kWait); });
    EXPECT_TRUE(e.GetMessage().contains(u"the request body ended after 10 of 100 bytes")) << e.GetMessage().toStdString();

    // A stream that fails passes its own exception on.
    class Failing : public TBuffer {
    public:
        Failing() : TBuffer(QByteArray(10, 'x')) { Open(TIO::ReadOnly); }
        std::size_t Read(void*, std::size_t) override { throw QorvaneException(u"disk gone"); }
    } failing;
    reply = manager.Put(request, nullptr, failing);
    try {
        reply->Wait(kWait);
        ADD_FAILURE() << "no exception";
    } catch (const CurlException&) {
        ADD_FAILURE() << "the stream's failure is not a transport failure";
    } catch (const QorvaneException& failure) {
        EXPECT_EQ(failure.GetMessage().toStdString(), "disk gone");
    }
}

// Whatever transport carries the request, the reply makes the same of what it hands
// over: the body read from the stream's position, the last response's status, reason
// and headers, the body capped, and a failure as a CurlException with the transport's code.
TEST_F(NetworkLayer, ReplyIsMadeOfWhatAnyTransportHandsOver)
{
    class Scripted final : public TNetworkTransport {
    public:
        Outcome Perform(const Request&, Receiver& receiver) override
        {
            char buffer[4];
            for (std::size_t n; (n = receiver.ReadBody(buffer, sizeof buffer)) != 0 && n != Receiver::kAbort;)
                body.append(buffer, n);
            for (const char* line :
                 {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 404 Not Here\r\n", "ETag: \"t\"\r\n", "\r\n"})
                receiver.ReceiveHeader(line, std::strlen(line));
            Outcome outcome;
            outcome.status = 404;
            const std::string piece(TNetworkReply::kMaxBodyBytes, 'b');
            for (int i = 0; i < 2 && outcome.code == 0; ++i)
                if (!receiver.ReceiveBody(piece.data(), piece.size()))
                    outcome.code = CURLE_WRITE_ERROR;
            if (failWith != 0)
                outcome = {failWith, u"refused"};
            return outcome;
        }
        std::string body;
        int failWith = 0;
    };
    const auto transport = std::make_shared<Scripted>();
    TNetworkAccessManager::SetTransport(transport);

    TBuffer body(QByteArray("0123456789"));
    body.Open(TIO::ReadOnly);
    body.Seek(4);
    auto reply = manager.Put(TNetworkRequest(TUrl(TString(u"http://service.invalid/part"))), nullptr, body);
    ASSERT_TRUE(reply->Wait(kWait));
    EXPECT_EQ(transport->body, "456789");
    EXPECT_EQ(reply->GetStatusCode(), 404);
    EXPECT_EQ(reply->GetErrorString().toStdString(), "Server replied: 404 Not Here");
    EXPECT_EQ(reply->GetHeaderValue(u"etag").toStdString(), "\"t\"");
    EXPECT_TRUE(reply->IsBodyTruncated());
    EXPECT_EQ(reply->ReadAll().size(), TNetworkReply::kMaxBodyBytes);

    transport->failWith = CURLE_COULDNT_CONNECT;
    reply = Get("http://service.invalid/key");
    const auto e = qortest::ExpectThrown<CurlException>([&] { reply->Wait(kWait); });
    EXPECT_EQ(e.GetCode(), CURLE_COULDNT_CONNECT);
    EXPECT_TRUE(e.GetMessage().contains(u"refused")) << e.GetMessage().toStdString();
}

TEST_F(NetworkService, ProxyFromSettings)
{
    qortest::ConnectProxyPeer proxy(dir / "proxy", "alice", "s3cret pw");
    const std::string target = "127.0.0.1:" + std::to_string(service->Port());
    const auto proxyOf = [&](const char* user, const char* password) {
        auto p = std::make_shared<QNetworkProxy>(QNetworkProxy::HttpProxy, "127.0.0.1", quint16(proxy.Port()));
        p->setUser(user);
        p->setPassword(password);
        return p;
    };
    // A configured proxy serves every request, whatever no_proxy says.
    env.Set("no_proxy", "127.0.0.1,localhost");
    env.Set("NO_PROXY", "127.0.0.1,localhost");

    TNetworkAccessManager::SetCustomProxy(proxyOf("alice", "s3cret pw"));
    auto reply = Get(service->KeyUrl());
    ASSERT_TRUE(reply->Wait(kWait));
    EXPECT_EQ(reply->GetStatusCode(), 200);
    auto connects = proxy.Connects();
    ASSERT_FALSE(connects.empty());
    EXPECT_EQ(connects.back()["auth"], "ok");
    EXPECT_EQ(connects.back()["user"], "alice");
    EXPECT_EQ(connects.back()["target"], target);

    struct Refused {
        const char* what;
        const char* user;
        const char* password;
        const char* auth;
    } const refusals[] = {{"no credentials", "", "", "missing"}, {"wrong password", "alice", "guess", "wrong"}};
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        TNetworkAccessManager::SetCustomProxy(proxyOf(r.user, r.password));
        reply = Get(service->KeyUrl());
        const auto e = qortest::ExpectThrown<CurlException>([&] { reply->Wait(kWait); });
        EXPECT_TRUE(e.GetMessage().contains(u"407")) << e.GetMessage().toStdString();
        EXPECT_EQ(proxy.Connects().back()["auth"], r.auth);
    }
}

TEST_F(NetworkService, ProxyFromEnvironmentUnlessSet)
{
    qortest::ConnectProxyPeer proxy(dir / "proxy", "alice", "s3cret");
    env.Set("https_proxy", "http://alice:s3cret@127.0.0.1:" + std::to_string(proxy.Port()));
    auto reply = Get(service->KeyUrl());
    ASSERT_TRUE(reply->Wait(kWait));
    EXPECT_EQ(reply->GetStatusCode(), 200);
    ASSERT_EQ(proxy.Connects().size(), 1u);
    EXPECT_EQ(proxy.Connects()[0]["auth"], "ok");

    // "No proxy" set explicitly overrides the environment.
    TNetworkAccessManager::SetCustomProxy(std::make_shared<QNetworkProxy>(QNetworkProxy::NoProxy));
    reply = Get(service->KeyUrl());
    ASSERT_TRUE(reply->Wait(kWait));
    EXPECT_EQ(proxy.Connects().size(), 1u);

    for (auto type : {QNetworkProxy::Socks5Proxy, QNetworkProxy::FtpCachingProxy})
        EXPECT_THROW(TNetworkAccessManager::SetCustomProxy(std::make_shared<QNetworkProxy>(type, "h", 1)),
                     NetworkException);
    EXPECT_THROW(TNetworkAccessManager::SetCustomProxy(std::make_shared<QNetworkProxy>(QNetworkProxy::HttpProxy)),
                 NetworkException);
}

TEST_F(NetworkService, WindowIsResentFromItsStartAfterADroppedConnection)
{
    const std::string path = dir / "upload.bin";
    const std::string content = RandomBytes(3 * 1024 * 1024);
    qortest::WriteFile(path, content);
    const long long offset = 1024 * 1024 + 5, length = 700 * 1024;

    // The part address and the part share a session, so the part goes over the
    // connection the address came on; the service reads the whole part and then drops
    // that connection without a byte of reply, and libcurl sends the part again on a new
    // one. (Without "Expect: 100-continue", as after a server that never answers it, the
    // body goes out at once: a "100 Continue" received would rule out the retry.)
    const auto session = std::make_shared<TNetworkSession>();
    const std::string location = PartLocation(session);
    service->AddFault({{"kind", "part-upload"}, {"action", "drop"}, {"after_body", true}});
    FileWindow window(TPath(path), offset, length);
    TNetworkRequest request(TUrl(TString::fromStdString(location)));
    request.AddHeader(u"Expect:");
    auto reply = manager.Put(request, session, window);
    ASSERT_TRUE(reply->Wait(kWait));
    EXPECT_EQ(reply->GetStatusCode(), 200) << reply->ReadAll().toStdString();
    EXPECT_FALSE(reply->GetHeaderValue(u"etag").isEmpty());

    const auto puts = service->Requests("part-upload");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0]["dropped"], "closed");
    EXPECT_EQ(puts[0]["bytes_in"], length);
    EXPECT_EQ(puts[1]["status"], 200);
    const auto part = PartOne();
    EXPECT_EQ(part["size"], length);
    EXPECT_EQ(part["sha256"], Sha256Hex(content.substr(std::size_t(offset), std::size_t(length))));
}

TEST_F(NetworkService, UploadBandwidthLimitIsKept)
{
    const std::string path = dir / "upload.bin";
    const std::string content = RandomBytes(512 * 1024);
    qortest::WriteFile(path, content);
    const std::string location = PartLocation(nullptr);

    TNetworkRequest request(TUrl(TString::fromStdString(location)));
    request.SetUploadBandwidthLimit(256 * 1024);
    TFile file(TPath(path), TIO::ReadOnly);
    const auto start = Clock::now();
    auto reply = manager.Put(request, nullptr, file);
    ASSERT_TRUE(reply->Wait(kWait));
    const double seconds = SecondsSince(start);
    EXPECT_EQ(reply->GetStatusCode(), 200);
    // 512 KiB at 256 KiB/s take about two seconds; a slower machine only takes longer.
    EXPECT_GE(seconds, 1.4);
    EXPECT_EQ(PartOne()["sha256"], Sha256Hex(content));
}
