/*
 * Reads single application options from the AppConfig instance, each under a fixed key, and logs
 * the ones that are set. The getters keep no copy, so each call asks the configuration again;
 * OptionString instead keeps the text it read when it was constructed.
 */
#include "qorcore/QorvaneAppOptions.h"

#include "qorcore/AppConfig.h"
#include "qorcore/QorvaneCmdLine.h"
#include "qorcoreplatform/TLogger.h"
#include "qorsys/TFormat.h"

namespace qorvane::appoptions {

namespace {
TString Option(const char16_t* key)
{
    return AppConfig::GetInstance().GetAppOptions().GetOptionValue(TString(key));
}
} // namespace

TString MetricsDiagnosticsType()
{
    return Option(u"MetricsDiagnosticsType");
}

bool MetricsEnabled()
{
    // The second argument is the default, so metrics stay on when the option is absent.
    return AppConfig::GetInstance().GetAppOptions().GetOptionValueBool(TString(u"MetricsEnabled"), true);
}

TString JdbcDriverDir()
{
    return Option(u"JdbcDriverDir");
}

TString OstraTimeZoneOverride()
{
    return Option(u"OstraTimeZoneOverride");
}

bool SeverityPerLogDetail()
{
    return AppConfig::GetInstance().GetAppOptions().GetOptionValueBool(TString(u"SeverityPerLogDetail"), false);
}

bool ProtocolServerSrmDisabled()
{
    return AppConfig::GetInstance().GetAppOptions().GetOptionValueBool(TString(u"ProtocolServerSrmDisabled"), false);
}

void LogAppOptionsOverrideInfo()
{
    const AppOptions::Map options = AppConfig::GetInstance().GetAppOptions();
    for (const auto& [key, value] : options.GetAll()) {
        // Key and value are joined first because the masking looks for the key before the '='; a
        // key "DbPassword" is logged as "DbPassword=***".
        const TString shown = QorvaneCmdLine::MaskSecretArgument(key + u"=" + value);
        LogMessage(TLog::Info, TFormat(u"Application option override: %1", shown));
    }
}

} // namespace qorvane::appoptions

OptionString::OptionString(const TString& key)
    : m_value(AppConfig::GetInstance().GetAppOptions().GetOptionValue(key))
{
}
