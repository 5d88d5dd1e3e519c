#include "PackageUploader.h"

#include "Config.h"
#include "Filesystem.h"
#include "HTTPException.h"
#include "HttpRequestor.h"
#include "Logger.h"
#include "MetadataOverrides.h"
#include "PackageEncryptionMetadata.h"
#include "PackageMetadata.h"
#include "PackageUploadProgress.h"
#include "UploadAttempts.h"
#include "qorcore/AppConfig.h"
#include "qorcore/NetworkException.h"
#include "qorcore/TBuffer.h"
#include "qorcore/TNetworkRequest.h"
#include "qorcoredata/FeatureFlags.h"
#include "qorcoreplatform/TLogger.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/TFormat.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QXmlStreamReader>

#include <algorithm>
#include <optional>
#include <string>

namespace QorErrorReporting {

namespace {

// A reply of the service that cannot be used: its word that the request failed.
using UnusableReply = HttpRequestor::UnusableReply;

// Names `package` in `slot` as the one whose attempt is under way, for as long as it lives.
class AttemptUnderWay {
public:
    AttemptUnderWay(Package*& slot, Package& package) : m_slot(slot) { m_slot = &package; }
    ~AttemptUnderWay() { m_slot = nullptr; }
    AttemptUnderWay(const AttemptUnderWay&) = delete;
    AttemptUnderWay& operator=(const AttemptUnderWay&) = delete;

private:
    Package*& m_slot;
};

// TUrl::ToString option for log lines: reserved characters decoded.
constexpr unsigned kUrlTextForLog = 0x2000000;
constexpr TIO::OpenMode kReplyOpenMode = TIO::ReadWrite;

const TString s_timedOut = u"Network request timed out.";

TString ConvertPackageTypeToUrlPart(PackageType type)
{
    switch (type) {
    case PackageType::UnknownPackage:
        return u"unknown";
    case PackageType::CrashPackage:
        return u"crash";
    case PackageType::ZippedLogsPackage:
        return u"logs";
    }
    throw QorvaneException(u"Package type is unsupported.",
                           TError::ErrorInfo(QorErrorsError::AutoGenError_0x8F2301D9(), TError::ErrorSource::Application, 2));
}

// A name or id as one path segment or query value: everything but the unreserved
// characters percent-encoded (UTF-8), so a value can never change the address's shape.
TString Encoded(const TString& value)
{
    return TString::fromLatin1(QUrl::toPercentEncoding(value));
}

// Every address that a log line, a message or a stored result shows: signed addresses
// carry their credentials in the query.
TString ForLog(const TUrl& url)
{
    return url.ToRedactedString(kUrlTextForLog);
}

// A client error, except those that ask the client to wait (time-out, too many requests).
bool IsRefusedForGood(int status)
{
    return status >= 400 && status < 500 && status != 408 && status != 429;
}

// The code and message of the <Error> document `text` holds, read as the characters it is,
// whatever encoding its declaration names (the declaration is dropped).
std::optional<std::pair<TString, TString>> ErrorDocumentIn(QString text)
{
    static const QRegularExpression declaration(QStringLiteral("^\\s*<\\?xml[^>]*\\?>"));
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    text.remove(declaration);
    QXmlStreamReader xml(text.trimmed());
    while (!xml.atEnd() && xml.readNext() != QXmlStreamReader::StartElement) {
    }
    if (xml.tokenType() != QXmlStreamReader::StartElement || xml.name() != u"Error")
        return std::nullopt;
    std::pair<TString, TString> error;
    while (xml.readNextStartElement()) {
        if (xml.name() == u"Code")
            error.first = xml.readElementText();
        else if (xml.name() == u"Message")
            error.second = xml.readElementText();
        else
            xml.skipCurrentElement();
    }
    return error;
}

// The code and message of the <Error> document a reply's body holds, as object stores tell
// why they refused a request. Those that fail a completion after its status line went out
// answer 200 and then that document (white space may come before it, sent to keep the
// connection open). It is found whatever encoding it declares: the body is read as each
// encoding an XML document may come in, and one reading that is an <Error> document is
// enough. Nothing for any other body: the result document, an empty body, JSON, or text that
// is no XML.
std::optional<std::pair<TString, TString>> StoreErrorOf(const QByteArray& body)
{
    for (const auto encoding : {QStringConverter::Utf8, QStringConverter::Utf16LE, QStringConverter::Utf16BE,
                                QStringConverter::Utf32LE, QStringConverter::Utf32BE}) {
        QStringDecoder decode(encoding, QStringConverter::Flag::Stateless);
        if (auto error = ErrorDocumentIn(decode(body)))
            return error;
    }
    return std::nullopt;
}

// Why the service (or the store behind it) refused a request, for a message: the code and
// message of an <Error> document, and nothing else of it (its other elements may name the
// request's signed address); any other body up to its first zero byte, cut to 2 KiB.
TString StoreReason(const std::optional<std::pair<TString, TString>>& error, const QByteArray& body)
{
    if (error) {
        const TString code = HttpRequestor::QuoteReply(error->first.toUtf8());
        return error->second.isEmpty() ? code
                                       : TFormat(u"%1 (%2)", code, HttpRequestor::QuoteReply(error->second.toUtf8()));
    }
    const qsizetype nul = body.indexOf('\0');
    return HttpRequestor::QuoteReply(nul < 0 ? body : body.left(nul));
}

TString XmlEscaped(const TString& text)
{
    TString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&': escaped += u"&amp;"; break;
        case u'<': escaped += u"&lt;"; break;
        case u'>': escaped += u"&gt;"; break;
        case u'"': escaped += u"&quot;"; break;
        case u'\'': escaped += u"&apos;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

} // namespace

PackageUploader::PackageUploader(const TUrl& endpoint, const TString& customerId)
    : m_endpoint(endpoint), m_customerId(customerId)
{
    Logger::Log(TLog::Detail, TFormat(u"Upload Endpoint: '%1'", ForLog(m_endpoint)));
    const Config* config = Config::GetInstance();
    // Read at the start of every run, so that a part size the store would refuse is warned of
    // in each (Config::UploadPartSize), whether or not the run has a package to send.
    const std::uint32_t partSize = config->UploadPartSize();
    const std::uint64_t limit = config->UploadBandwidthLimit();
    if (limit == 0)
        return;
    const auto seconds = [](std::int64_t ms) { return TString::number(double(ms) / 1000, 'f', 1); };
    if (LimitedTransferMs(partSize) > config->HttpPutTimeout())
        Logger::Log(TLog::Warn, TFormat(u"At the upload bandwidth limit of %1 bytes a second a part of %2 bytes takes "
                                        u"%3 s to send, longer than the PUT time-out of %4 s: each part is given the "
                                        u"time the limit needs on top of the time-out.",
                                        limit, partSize, seconds(LimitedTransferMs(partSize)),
                                        seconds(config->HttpPutTimeout())));
}

std::int64_t PackageUploader::LimitedTransferMs(std::uint64_t bytes)
{
    const std::uint64_t limit = Config::GetInstance()->UploadBandwidthLimit();
    return limit == 0 ? 0 : std::int64_t((bytes * 1000 + limit - 1) / limit);
}

TString PackageUploader::EndpointText() const
{
    // The encoded form, so that what the configuration escaped stays escaped.
    return TString::fromLatin1(m_endpoint.ToEncoded());
}

void PackageUploader::ThrowServerError(const TNetworkReply& reply, const TString& error, const QorvaneError& site)
{
    const QByteArray& body = reply.ReadAll();
    const auto storeError = StoreErrorOf(body);
    throw HTTPException(reply.GetStatusCode(),
                        TFormat(u"Network error (HTTP code: '%1') occurred in contacting crash upload server "
                                u"(URL: '%2'). Error message: '%3'. Server response: '%4'",
                                reply.GetStatusCode(), ForLog(reply.GetUrl()), error, StoreReason(storeError, body)),
                        error, site, storeError ? storeError->first : TString());
}

void PackageUploader::ThrowOnFailure(TNetworkReply& reply) const
{
    const int status = reply.GetStatusCode();
    // Every request of an attempt waits for its reply and comes here: the service's word, heard
    // once, is what lets a run stopped later in the attempt cost it one.
    if (status != 0 && m_attemptOf)
        UploadAttempts::Answered(*m_attemptOf);
    if (TNetworkReply::IsSuccessStatus(status))
        return;
    const TString url = ForLog(reply.GetUrl());
    if (status == 0)
        throw HTTPException(0,
                            TFormat(u"Network error occurred in contacting crash upload server (URL: '%1'). Error "
                                    u"message: '%2'",
                                    url, s_timedOut),
                            s_timedOut, QorErrorsError::AutoGenError_0x6C55F0C3());
    // A refusal quotes the service's reason as a server error does: an object store names it
    // (NoSuchUpload, EntityTooSmall, ...) in the body of a 4xx reply as well.
    ThrowServerError(reply, reply.GetErrorString(),
                     TNetworkReply::IsServerErrorStatus(status) ? QorErrorsError::AutoGenError_0x6C550FB3()
                                                                : QorErrorsError::AutoGenError_0x6C55F612());
}

std::pair<TString, PackageUploader::Bytes> PackageUploader::DownloadQorvaneIssueReportingEncryptionPublicKey()
{
    const Config* config = Config::GetInstance();
    const TUrl keyUrl = config->QorvaneErrorReportingEncryptionPublicKeyUrl();
    try {
        Logger::Log(TLog::Detail, u"Requesting RSA public key from Issue Upload server");
        Logger::Log(TLog::Detail, TFormat(u"Request URL: '%1'", ForLog(keyUrl)));
        const auto reply = HttpRequestor::GetInstance()->Get(TNetworkRequest(keyUrl));
        reply->Open(kReplyOpenMode);
        reply->Wait(config->HttpGetTimeout());
        ThrowOnFailure(*reply);

        const QByteArray& body = reply->ReadAll();
        Bytes key(body.begin(), body.end());
        key.push_back(0);
        const TString keyId = reply->GetHeaderValue(u"key-id");
        Logger::Log(TLog::Detail, TFormat(u"Server responded with key Id '%1' and key value '%2'", keyId,
                                          TString::fromUtf8(reinterpret_cast<const char*>(key.data()))));
        // Without its identifier the service could not tell which key wrapped a package's
        // content key: every upload would be refused and its package used up.
        if (keyId.isEmpty())
            throw UnusableReply(TFormat(u"The public key reply from '%1' has no key identifier (header 'key-id').",
                                        ForLog(keyUrl)),
                                TError::ErrorInfo(QorErrorsError::MissingKeyId_0x7B3E9C04(),
                                                  TError::ErrorSource::Application, 2));
        return {keyId, std::move(key)};
    } catch (NetworkException& e) {
        e.StackMessageFront(TFormat(u"Error occurred with the code %1 trying to download the Qorvane RSA public key "
                                    u"from '%2'.",
                                    e.GetCode(), ForLog(keyUrl)));
        LogMessage(TLog::Error, e.CollateMessagesForLog(),
                   TError::ErrorInfo(QorErrorsError::AutoGen_0xAB91E63E(), TError::ErrorSource::Connectivity, 2));
        throw;
    }
}

TString PackageUploader::GetRemotePackageIdFromServer(const PackageType& type)
{
    const TString urlPart = ConvertPackageTypeToUrlPart(type);
    const TUrl address(TFormatVerbatim(u"%1/crash?customerId=%3", EndpointText(), urlPart, Encoded(m_customerId)));
    Logger::Log(TLog::Detail, u"Registering package for upload...");
    Logger::Log(TLog::Detail, TFormat(u"Request URL: '%1'", ForLog(address)));

    TNetworkRequest request(address);
    request.AddHeader(u"Content-Type: application/json");
    TBuffer body;
    HttpRequestor* requestor = HttpRequestor::GetInstance();
    const auto reply = requestor->Post(request, body);
    reply->Open(kReplyOpenMode);
    reply->Wait(Config::GetInstance()->HttpPostTimeout());
    ThrowOnFailure(*reply);

    const TString remoteId = requestor->GetValueFromJsonObject(requestor->GetJsonFromResponse(*reply), u"crash_id");
    Logger::Log(TLog::Detail, TFormat(u"Server responded successfully with remote package id: '%1", remoteId));
    return remoteId;
}

TString PackageUploader::GetUploadIdFromServer(const TString& uploadName, const TString& remotePackageId,
                                               const TString& metadata, const PackageType& type)
{
    const TString urlPart = ConvertPackageTypeToUrlPart(type);
    const TUrl address(TFormatVerbatim(u"%1/%2/%3/%4/%5?customerId=%6", EndpointText(), u"crash", Encoded(remotePackageId),
                               Encoded(urlPart), Encoded(uploadName), Encoded(m_customerId)));
    Logger::Log(TLog::Detail, u"Requesting upload ID from server...");
    Logger::Log(TLog::Detail, TFormat(u"Request URL: '%1'", ForLog(address)));

    TNetworkRequest request(address);
    request.AddHeader(u"Content-Type: application/json");
    TBuffer body;
    body.Open(TIO::ReadWrite);
    body.Write(metadata.toUtf8());
    body.Seek(0);
    HttpRequestor* requestor = HttpRequestor::GetInstance();
    const auto reply = requestor->Post(request, body);
    reply->Open(kReplyOpenMode);
    reply->Wait(Config::GetInstance()->HttpPostTimeout());
    ThrowOnFailure(*reply);

    const TString uploadId = requestor->GetValueFromJsonObject(requestor->GetJsonFromResponse(*reply), u"upload_id");
    Logger::Log(TLog::Detail, TFormat(u"Server responded successfully upload id: '%1", uploadId));
    return uploadId;
}

TString PackageUploader::GenerateUploadMetadata(Package& package) const
{
    const MetadataOptions overrides = MetadataOverrides::GetInstance()->GetMetadataOptions();
    bool beta = AppConfig::GetInstance().GetIsBeta();
    if (!overrides.clientProductBeta.isEmpty())
        beta = overrides.clientProductBeta == u"true";

    Json::Value document = Json::Value::object();
    // The package's own value is asked for only when no override is given.
    const auto add = [&document](const char* key, const TString& override, auto&& ownValue) {
        document[key] = (override.isEmpty() ? TString(ownValue()) : override).BytesShown().toStdString();
    };
    add("client-issue-id", overrides.clientIssueId, [&] { return package.GetPackageName(); });
    add("client-product-build", overrides.clientProductBuild, [&] { return package.GetProductBuild(); });
    add("client-product-type", overrides.clientProductType, [&] { return package.GetProductEdition(); });
    add("client-channel", overrides.clientChannel, [] { return Config::GetInstance()->Channel(); });
    add("system-os", overrides.systemOs, [&] { return package.GetSystemOS(); });
    add("system-os-version", overrides.systemOsVersion, [&] { return package.GetSystemOSVersion(); });
    add("system-os-arch", overrides.systemOsArchitecture, [&] { return package.GetSystemOSArchitecture(); });
    document["client-product-beta"] = beta;

    Json::Value record;
    if (!FeatureFlags::IsOn(kDisableClientSideEncryptionFlag) || package.IsEncrypted()) {
        record = package.GetPackageEncryptionMetadata()->ToJson();
    } else {
        const std::shared_ptr<PackageMetadata> metadata = package.GetPackageMetadata();
        if (!metadata)
            throw Json::TypeError("the package has no metadata record to send");
        record = metadata->ToJson();
    }
    // Appended as they stand, in the record's order.
    auto& members = static_cast<Json::Object::Container&>(document.get_ref<Json::Object&>());
    for (const auto& member : Json::GetObject(record))
        members.emplace_back(member.first, member.second);
    return TString::fromStdString(Json::Write(document));
}

void PackageUploader::UploadPackage(Package& package, const std::optional<TString>& metadata)
{
    const AttemptUnderWay attempt(m_attemptOf, package);
    if (!package.IsRegisteredWithCrashServer()) {
        package.SetRemotePackageId(GetRemotePackageIdFromServer(package.GetPackageType()));
        // Kept at once: an upload begun under this identifier resumes only under it.
        package.Save();
    }
    StartUpload(package, metadata);
}

void PackageUploader::StartUpload(Package& package, const std::optional<TString>& metadata)
{
    const bool resumed = package.IsPartiallyUploaded();
    if (resumed) {
        Logger::Log(TLog::Warn, TFormat(u"UploadPackage '%1' was partially uploaded previously and upload will resume "
                                        u"from where it left off before.",
                                        package.ToString()));
    } else {
        Logger::Log(TLog::Info, TFormat(u"Starting upload for package '%1'", package.ToString()));
        const TString uploadName = package.GetPackageUploadName();
        const TString remoteId = package.GetRemotePackageId();
        const TString document = metadata ? *metadata : GenerateUploadMetadata(package);
        const PackageType type = package.GetPackageType();
        const TString uploadId = GetUploadIdFromServer(uploadName, remoteId, document, type);
        package.GetUploadedPartsData()->SetUploadId(uploadId);
    }
    UploadParts(package, resumed);
    Logger::Log(TLog::Info, TFormat(u"Upload complete for package '%1'.", package.ToString()));
}

void PackageUploader::UploadParts(Package& package, bool resumed)
{
    const std::shared_ptr<PackageUploadProgress> progress = package.GetUploadedPartsData();
    // The file the upload was started with, also when the encryption switch has
    // flipped since: its parts are the ones already sent.
    const TPath uploadPath = progress->GetPackagePath();
    const std::shared_ptr<PartMap> parts = progress->GetPartNumToTagMap();
    const std::uint64_t fileSize = progress->GetPackageFileSize();
    const std::uint64_t partSize = progress->GetPartSize();
    const int partCount = progress->GetPartCount();

    Logger::Log(TLog::Detail, TFormat(u"Starting upload of package file '%1' to server...", uploadPath.NativeString()));
    Logger::Log(TLog::Detail, u"UploadPackage file details:");
    Logger::Log(TLog::Detail, TFormat(u"TotalFileSize: '%1'. TotalFileParts: '%2'", fileSize, partCount));

    // The parts already sent were cut from a file of the recorded size; a file that
    // changed since would join into something the service cannot decrypt. With every part
    // sent, the file is not needed (it may be gone).
    const std::uint64_t actualSize =
        progress->HasEveryPart() ? fileSize : Filesystem::GetInstance()->FileSize(uploadPath);
    if (actualSize != fileSize)
        throw QorvaneException(TFormat(u"The upload file '%1' holds %2 bytes, but its upload was started for %3 "
                                       u"bytes; the upload cannot go on.",
                                       uploadPath.NativeString(), actualSize, fileSize),
                               TError::ErrorInfo(QorErrorsError::UploadFileChanged_0x7B3E9C02(),
                                                 TError::ErrorSource::Application, 2));

    enum class Stage { Parts, CompletionAddress, Completion } stage = Stage::Parts;
    const TString uploadId = progress->GetUploadId();
    try {
        for (int n = 1; n <= partCount; ++n) {
            if (parts->count(static_cast<unsigned long>(n))) {
                Logger::Log(TLog::Detail, TFormat(u"Part number '%1' already uploaded in a previous run.", n));
                continue;
            }
            const std::uint64_t offset = std::uint64_t(n - 1) * partSize;
            const std::uint64_t length = std::min(partSize, fileSize - offset);
            auto part = std::make_shared<TChunkFile>(uploadPath, TIO::ReadOnly, static_cast<long long>(offset),
                                                     static_cast<long long>(length));
            const TUrl address = GetUploadUrlFromServer(package.GetPackageUploadName(), package.GetRemotePackageId(),
                                                        uploadId, package.GetPackageType(), n);
            const TString tag = UploadPart(address, part, n);
            UploadAttempts::MadeProgress(package, *progress, false);
            progress->AddPart(n, tag);
            Logger::Log(TLog::Info, TFormat(u"Successfully uploaded part '%1' of '%2' for package '%3'", n, partCount,
                                            package.ToString()));
        }
        Logger::Log(TLog::Detail, u"UploadPackage file upload complete.");

        stage = Stage::CompletionAddress;
        const TUrl completion = GetUploadUrlFromServer(package.GetPackageUploadName(), package.GetRemotePackageId(),
                                                       uploadId, package.GetPackageType());
        stage = Stage::Completion;
        UploadAttempts::MadeProgress(package, *progress, true);
        try {
            PostUploadComplete(completion, parts);
        } catch (const HTTPException& e) {
            // A server error at the completion of an upload an earlier run began is either the
            // store's answer for an upload it has since aborted (begun anew below) or a reply lost
            // after the store completed it. A store answers a completed upload's completion again
            // with success: one more post tells the two apart, so that no crash is stored twice.
            if (!resumed || !TNetworkReply::IsServerErrorStatus(e.GetCode()))
                throw;
            Logger::Log(TLog::Info, TFormat(u"The completion of upload '%1' is posted once more: %2", uploadId,
                                            e.CollateMessagesForLog()));
            PostUploadComplete(completion, parts);
        }
    } catch (const HTTPException& e) {
        const TString code = e.GetStoreCode();
        const TString said = TFormat(u"HTTP code '%1'%2", e.GetCode(), code.isEmpty() ? TString() : u", " + code);
        // Gone from the service, or holding a part under another tag than this record's: no
        // request of this upload can succeed, resumed or posted again.
        if (e.GetCode() == 404 || code == u"NoSuchUpload") {
            package.ForgetUploadProgress(TFormat(u"the collection service no longer has its upload '%1' (%2); a new "
                                                 u"upload is started",
                                                 uploadId, said));
            throw UploadGone(e);
        }
        // A store may answer the completion of an upload it has aborted with a server error
        // rather than NoSuchUpload (a gateway says "This multipart completion is already in
        // progress"), and it does so for every later post. An upload begun by an earlier run is
        // old enough for the store's rule for incomplete uploads to have aborted it: it is begun
        // anew. One begun in this run is posted again by the next.
        if (stage == Stage::Completion && resumed && TNetworkReply::IsServerErrorStatus(e.GetCode())) {
            package.ForgetUploadProgress(TFormat(u"the collection service could not complete its upload '%1', begun "
                                                 u"by an earlier run (%2), as a store answers for an upload it has "
                                                 u"since aborted; a new upload is started",
                                                 uploadId, said));
            throw UploadGone(e);
        }
        // Refused for good (the parts cannot make a whole the service takes: a part under the
        // store's least, a part it holds under another tag than the record's): posting the same
        // document again can never succeed, so the next attempt uploads afresh. The refusal is
        // the service's word on a request that reached it, and costs the attempt.
        if (stage == Stage::Completion && IsRefusedForGood(e.GetCode()))
            package.ForgetUploadProgress(TFormat(u"the collection service refused the completion of upload '%1' "
                                                 u"(%2); the next attempt starts a new upload",
                                                 uploadId, said));
        throw;
    }
}

TUrl PackageUploader::GetUploadUrlFromServer(const TString& uploadName, const TString& remotePackageId,
                                             const TString& uploadId, const PackageType& type, int partNumber)
{
    const TString urlPart = ConvertPackageTypeToUrlPart(type);
    const TUrl address(TFormatVerbatim(u"%1/crash/%3/%4/%5/%6/%7?customerId=%8", EndpointText(), urlPart,
                               Encoded(remotePackageId), Encoded(urlPart), Encoded(uploadName), Encoded(uploadId),
                               partNumber, Encoded(m_customerId)));
    Logger::Log(TLog::Detail, TFormat(u"Getting generated URL for part: '%1' from server", partNumber));
    Logger::Log(TLog::Detail, TFormat(u"Request URL: '%1'", ForLog(address)));
    return GetUploadUrlFromServer(address);
}

TUrl PackageUploader::GetUploadUrlFromServer(const TString& uploadName, const TString& remotePackageId,
                                             const TString& uploadId, const PackageType& type)
{
    const TString urlPart = ConvertPackageTypeToUrlPart(type);
    const TUrl address(TFormatVerbatim(u"%1/crash/%3/%4/%5/%6?customerId=%7", EndpointText(), urlPart,
                               Encoded(remotePackageId), Encoded(urlPart), Encoded(uploadName), Encoded(uploadId),
                               Encoded(m_customerId)));
    Logger::Log(TLog::Detail, TFormat(u"Requesting generated URL from crash server for package with remote Id '%1' "
                                      u"from server",
                                      remotePackageId));
    Logger::Log(TLog::Detail, TFormat(u"Request URL: '%1'", ForLog(address)));
    return GetUploadUrlFromServer(address);
}

TUrl PackageUploader::GetUploadUrlFromServer(const TUrl& address)
{
    HttpRequestor* requestor = HttpRequestor::GetInstance();
    const auto reply = requestor->Get(TNetworkRequest(address));
    reply->Open(kReplyOpenMode);
    reply->Wait(Config::GetInstance()->HttpGetTimeout());
    ThrowOnFailure(*reply);

    const TString location = requestor->GetValueFromJsonObject(requestor->GetJsonFromResponse(*reply), u"location");
    // Kept as text, so the request goes out byte for byte as the service wrote it.
    const TUrl url(location);
    Logger::Log(TLog::Detail, TFormat(u"Server responded successfully with generated Url: '%1'", ForLog(url)));
    const TString scheme = url.scheme().toLower();
    if (!url.IsValid() || (scheme != u"https" && scheme != u"http") || url.host().isEmpty())
        throw UnusableReply(TFormat(u"The collection service answered with an unusable upload location: '%1'",
                                    HttpRequestor::QuoteReply(ForLog(url).toUtf8())),
                            TError::ErrorInfo(QorErrorsError::BadLocation_0x7B3E9C03(),
                                              TError::ErrorSource::Application, 2));
    // A part goes no less protected than the service was asked: an address in clear from
    // a service reached over TLS would send the package (and the address's signature) in clear.
    if (scheme != address.scheme().toLower())
        throw UnusableReply(TFormat(u"The collection service answered with an upload location whose scheme '%1' "
                                    u"is not the service's '%2': '%3'",
                                    scheme, address.scheme().toLower(), HttpRequestor::QuoteReply(ForLog(url).toUtf8())),
                            TError::ErrorInfo(QorErrorsError::LocationSchemeChanged_0x7B3E9D01(),
                                              TError::ErrorSource::Application, 2));
    return url;
}

TString PackageUploader::UploadPart(const TUrl& address, std::shared_ptr<TChunkFile> part, int partNumber)
{
    TNetworkRequest request(address);
    request.SetUploadBandwidthLimit(Config::GetInstance()->UploadBandwidthLimit());
    const auto reply = HttpRequestor::GetInstance()->Put(request, *part);
    Logger::Log(TLog::Detail, TFormat(u"Starting upload of part '%1' to server...", partNumber));
    reply->Open(kReplyOpenMode);
    // The time-out is the service's to answer in; a bandwidth limit that stretches the
    // transfer adds the time it needs, or a part too large for the limit could never arrive.
    const std::int64_t timeout = Config::GetInstance()->HttpPutTimeout();
    reply->Wait(timeout < 0 ? timeout : timeout + LimitedTransferMs(std::uint64_t(part->Size())));
    ThrowOnFailure(*reply);

    const TString tag = reply->GetHeaderValue(u"etag");
    // The completion must name every part by its tag; a part without one is not done.
    if (tag.isEmpty())
        throw UnusableReply(TFormat(u"The collection service returned no tag for part '%1'.", partNumber),
                            TError::ErrorInfo(QorErrorsError::EmptyPartTag_0x7B3E9C01(),
                                              TError::ErrorSource::Application, 2));
    Logger::Log(TLog::Detail, TFormat(u"Upload of part '%1' complete - Received corresponding part tag '%2' from server",
                                      partNumber, tag));
    return tag;
}

void PackageUploader::PostUploadComplete(const TUrl& address, const std::shared_ptr<PartMap>& parts)
{
    const TString xml = GenerateXmlForCompleteUpload(parts);
    Logger::Log(TLog::Detail, TFormat(u"Upload complete XML: '%1'", xml));
    TBuffer body;
    body.Open(TIO::ReadWrite);
    body.Write(xml.toUtf8());
    body.Seek(0);

    TNetworkRequest request(address);
    // No Content-Type at all (an empty value keeps the layer's default out).
    request.AddHeader(u"Content-Type:");
    const auto reply = HttpRequestor::GetInstance()->Post(request, body);
    Logger::Log(TLog::Detail, u"Starting the post of the upload complete XML to server...");
    reply->Open(kReplyOpenMode);
    reply->Wait(Config::GetInstance()->HttpPostTimeout());
    ThrowOnFailure(*reply);
    // A success status is not yet the service's answer: the completion may still have
    // failed, told in the body. Such a reply fails the attempt as a server error does, and
    // the parts sent stay for the next attempt to complete. So does a body past what a reply
    // may hold: the result document is small, and what follows the part read is unknown.
    if (reply->IsBodyTruncated())
        ThrowServerError(*reply,
                         TFormat(u"The reply of the collection service to the completion holds more than %1 bytes; "
                                 u"the completion is not taken as done.",
                                 qlonglong(TNetworkReply::kMaxBodyBytes)),
                         QorErrorsError::CompletionRefused_0x7B3E9D02());
    if (StoreErrorOf(reply->ReadAll()))
        ThrowServerError(*reply, u"The collection service refused the completion in the body of its reply",
                         QorErrorsError::CompletionRefused_0x7B3E9D02());
    Logger::Log(TLog::Detail, u"Upload complete sent successfully.");
}

TString PackageUploader::GenerateXmlForCompleteUpload(const std::shared_ptr<PartMap>& parts) const
{
    TString xml = u"<CompleteMultipartUpload>";
    for (const auto& [number, tag] : *parts)
        xml += TFormatVerbatim(u"<Part><PartNumber>%1</PartNumber><ETag>%2</ETag></Part>", std::uint64_t(number),
                       XmlEscaped(tag));
    xml += u"</CompleteMultipartUpload>";
    return xml;
}

} // namespace QorErrorReporting
