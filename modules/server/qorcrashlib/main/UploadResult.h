#pragma once
// One upload attempt of a package, or one bookkeeping event about it: when, how it
// ended and a message. A plain value, kept only inside the package's state file.

#include "Json.h"
#include "qorcoredata/DateTime.h"
#include "qorsys/TString.h"

#include <cstdint>
#include <map>

namespace QorErrorReporting {

enum class UploadResultCode : std::int32_t {
    Unknown = 0,
    Success = 1,
    ClientError = 2,
    NetworkError = 3,
};

extern const std::map<UploadResultCode, TString> s_uploadResultCodeMap;

// Which upload an attempt went on with: one it began ("fresh"), or one an earlier run began
// that it resumed. Unknown for results that record no attempt of the service's word (and
// for those of versions that did not tell).
enum class UploadKind : std::int32_t {
    Unknown = 0,
    Fresh = 1,
    Resumed = 2,
};

class UploadResult {
public:
    UploadResult(DateTime timestamp, UploadResultCode code, const TString& message,
                 UploadKind kind = UploadKind::Unknown);
    // Reads the members of one JSON object; every value must be a string
    // (Json::TypeError otherwise). Names and code names are matched ignoring case;
    // a timestamp that does not parse is logged and left invalid.
    explicit UploadResult(const Json::Object& members);

    // "timestamp" (local time with milliseconds), "upload-result-code", "upload-message", and
    // "upload-kind" ("fresh" or "resumed") unless the kind is unknown.
    Json::Object ToJsonObject() const;

    DateTime GetTimestamp() const { return m_timestamp; }
    UploadResultCode GetResultCode() const { return m_code; }
    TString GetMessage() const { return m_message; }
    UploadKind GetUploadKind() const { return m_kind; }

    // The code's name; "Unknown" for a value without one.
    static TString ConvertUploadResultCodeToString(UploadResultCode code);
    // The code a name gives, ignoring case; Unknown when it names none.
    static UploadResultCode ConvertStringToUploadResultCode(const TString& name);

private:
    DateTime m_timestamp;
    UploadResultCode m_code = UploadResultCode::Unknown;
    TString m_message;
    UploadKind m_kind = UploadKind::Unknown;
};

} // namespace QorErrorReporting
