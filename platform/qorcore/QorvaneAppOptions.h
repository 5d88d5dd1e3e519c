#pragma once
// Typed getters of platform options that have no key constant in AppOptions: each
// reads the process's application options (AppConfig) under its own name.

#include "qorsys/TString.h"

namespace qorvane::appoptions {

// "MetricsDiagnosticsType": how the metrics library reports its thread-local
// diagnostics ("Log", "LogCallStack", "LogicAssert"); empty by default.
TString MetricsDiagnosticsType();
// "MetricsEnabled": whether metrics are collected; true unless set to a false text.
bool MetricsEnabled();
// "JdbcDriverDir": the database drivers' directory; empty by default.
TString JdbcDriverDir();
// "OstraTimeZoneOverride": the database engine's time zone; empty (the system's) by default.
TString OstraTimeZoneOverride();
// "SeverityPerLogDetail": whether log details carry severities of their own, so that
// the option LogDetail is not applied as a whole; false by default.
bool SeverityPerLogDetail();
// "ProtocolServerSrmDisabled": whether the protocol server's resource monitoring is
// switched off; false by default.
bool ProtocolServerSrmDisabled();
// Logs every application option that is set, one line each ("Application option
// override: Key=Value"), with the values of secret keys shown as "***".
void LogAppOptionsOverrideInfo();

} // namespace qorvane::appoptions

// The text of one application option, read when constructed.
class OptionString {
public:
    explicit OptionString(const TString& key);
    operator TString() const { return m_value; }
    const TString& Value() const { return m_value; }

private:
    TString m_value;
};
