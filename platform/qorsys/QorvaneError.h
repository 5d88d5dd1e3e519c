#pragma once
// A coded error: a 32-bit identifier and the name of the site that raised it.

#include "qorsys/TString.h"

#include <cstdint>

class QorvaneError {
public:
    QorvaneError() = default;

    static QorvaneError MakeError(std::uint32_t id, const TStringCore& siteName) { return QorvaneError(id, siteName); }
    static QorvaneError NoError() { return QorvaneError(); }

    std::uint32_t GetId() const { return m_id; }
    const TStringCore& GetSiteName() const { return m_siteName; }
    bool IsError() const { return m_id != 0; }
    // "0x00BF554A"
    TString GetIdText() const;

    bool operator==(const QorvaneError&) const = default;

private:
    QorvaneError(std::uint32_t id, TStringCore siteName) : m_id(id), m_siteName(std::move(siteName)) {}

    std::uint32_t m_id = 0;
    TStringCore m_siteName;
};

namespace TError {

// Where an error came from, as the log records it.
enum class ErrorSource : int {
    Unknown = 0,
    Platform = 1,
    Connectivity = 2,
    Data = 3,
    Application = 4,
};

// The error information attached to a log event or an exception.
struct ErrorInfo {
    ErrorInfo() = default;
    explicit ErrorInfo(QorvaneError e, ErrorSource s = ErrorSource::Application, int status = 2)
        : error(std::move(e)), source(s), statusCode(status) {}

    QorvaneError error;
    ErrorSource source = ErrorSource::Unknown;
    int statusCode = 0;
};

} // namespace TError
