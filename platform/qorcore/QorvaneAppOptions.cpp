#include "qorcore/QorvaneAppOptions.h"

#include "qorcore/AppConfig.h"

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

} // namespace qorvane::appoptions

OptionString::OptionString(const TString& key)
    : m_value(AppConfig::GetInstance().GetAppOptions().GetOptionValue(key))
{
}
