#pragma once
// The client side of the collection service's upload protocol: the service's public
// key, registration of a package (the remote package id), an upload id for the package
// with its metadata document, then the upload file in parts, each PUT to an address the
// service hands out, and the completion that lists every part's tag.
//
// Strictly sequential: each request is sent, waited for with its configured time-out
// and checked before the next. Nothing is retried within a run; a failure throws, and
// what the records kept (remote package id, upload id, finished parts) lets a later run
// resume with only the missing parts.
//
// Replies are untrusted: ids and names go into addresses percent-encoded, a "location"
// goes back byte for byte, tags are XML-escaped in the completion and an empty tag fails
// its part, and a resumed upload checks that its file still has the recorded size.

#include "HTTPException.h"
#include "Package.h"
#include "TChunkFile.h"
#include "qorcore/TNetworkReply.h"
#include "qorcore/TUrl.h"
#include "qorsys/QorvaneError.h"
#include "qorsys/TString.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace QorErrorReporting {

class PackageUploader {
public:
    using Bytes = std::vector<unsigned char>;
    using PartMap = std::map<unsigned long, TString>;

    // The service no longer holds the upload the package's progress record names: a 404 for a
    // part's address, a part or the completion, an object store's NoSuchUpload, or a server
    // error at the completion of an upload begun by an earlier run (which a store answers for
    // one it has aborted). No request of that upload can succeed, so its progress record is
    // dropped before this is thrown; the package is sent afresh with a new upload.
    class UploadGone : public HTTPException {
    public:
        explicit UploadGone(const HTTPException& failure) : HTTPException(failure) {}
    };

    // The collection service's endpoint and an opaque customer identifier (may be empty).
    // Warns when the configured bandwidth limit needs longer than the PUT time-out for a
    // part: each part's time-out is then stretched by the time the limit needs (UploadPart).
    PackageUploader(const TUrl& endpoint, const TString& customerId);

    // (key identifier, PEM text of the key followed by one zero byte). A reply without
    // a "key-id" header throws; a NetworkException is logged with the key address and
    // rethrown.
    std::pair<TString, Bytes> DownloadQorvaneIssueReportingEncryptionPublicKey();

    // Registers the package unless it has a remote id, then StartUpload. Returns only
    // once the service has accepted the completed upload. The first reply heard is recorded as
    // the service's answer to the package's attempt (ThrowOnFailure).
    void UploadPackage(Package& package, const std::optional<TString>& metadata = std::nullopt);
    // A new upload id with the metadata document (`metadata`, or made now when not given), or
    // the kept one when the package is partially uploaded; then the parts and the completion.
    void StartUpload(Package& package, const std::optional<TString>& metadata = std::nullopt);
    // Every part not yet in the progress record, then the completion. Throws UploadGone when
    // the service no longer holds the upload as recorded; `resumed`: the upload was begun by an
    // earlier run.
    void UploadParts(Package& package, bool resumed = false);

    // Returns for a success status; otherwise throws HTTPException (code 0 and "Network
    // request timed out." when no response arrived). A reply heard (any status) within
    // UploadPackage is first recorded as the answer to the package's attempt
    // (UploadAttempts::Answered); a failure to save that throws as a failure of this machine. Every other failure quotes the reason
    // the reply gives: the code and message of an object store's <Error> document (the code
    // is also the exception's store code), or the body cut to 2 KiB.
    void ThrowOnFailure(TNetworkReply& reply) const;
    TString GetRemotePackageIdFromServer(const PackageType& type);
    TString GetUploadIdFromServer(const TString& uploadName, const TString& remotePackageId, const TString& metadata,
                                  const PackageType& type);
    // The eight client fields (command-line overrides first), then the members of the
    // encryption record, or of the package metadata when encryption is off and the
    // package is not encrypted. Compact JSON.
    TString GenerateUploadMetadata(Package& package) const;

    // The address for part `partNumber`.
    TUrl GetUploadUrlFromServer(const TString& uploadName, const TString& remotePackageId, const TString& uploadId,
                                const PackageType& type, int partNumber);
    // The completion address.
    TUrl GetUploadUrlFromServer(const TString& uploadName, const TString& remotePackageId, const TString& uploadId,
                                const PackageType& type);
    // The "location" of the reply to a GET of `address`; it must be an http or https URL.
    TUrl GetUploadUrlFromServer(const TUrl& address);
    // PUTs the window and returns the service's tag for it; an empty tag throws. The reply
    // is waited for the PUT time-out and, under a bandwidth limit, the time the limit needs
    // to send the window.
    TString UploadPart(const TUrl& address, std::shared_ptr<TChunkFile> part, int partNumber);
    // Posts the completion document. A success status whose body is an <Error> document
    // (the completion failed after the status was sent) throws as a server error does.
    void PostUploadComplete(const TUrl& address, const std::shared_ptr<PartMap>& parts);
    // <CompleteMultipartUpload><Part><PartNumber>n</PartNumber><ETag>tag</ETag></Part>...
    // in ascending part number, tags XML-escaped, no white space.
    TString GenerateXmlForCompleteUpload(const std::shared_ptr<PartMap>& parts) const;

private:
    // The endpoint's text as the base of every address but the key's.
    TString EndpointText() const;
    // Milliseconds that sending `bytes` takes at the configured bandwidth limit; 0 without one.
    static std::int64_t LimitedTransferMs(std::uint64_t bytes);
    // Throws the HTTPException of a failed reply: its status and address, `error` and the
    // reason its body gives (see ThrowOnFailure).
    [[noreturn]] static void ThrowServerError(const TNetworkReply& reply, const TString& error, const QorvaneError& site);

    TUrl m_endpoint;
    TString m_customerId;
    // The package whose attempt UploadPackage is making; null outside it.
    Package* m_attemptOf = nullptr;
};

} // namespace QorErrorReporting
