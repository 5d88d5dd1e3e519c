// The Qt step and the resource-registration-cache step; only the protocol server
// calls them.
#include "startup/TStartup.h"

#include "qorcore/AppConfig.h"
#include "qorcoreplatform/TFile.h"
#include "qorcoreplatform/TLogger.h"
#include "qorcoreplatform/TSettings.h"
#include "qorcorexml/ResourceRegistry.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/StartupTrace.h"
#include "qorsys/TFormat.h"
#include "qorui/FontFallbackManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFontDatabase>
#include <QImageReader>
#include <QImageWriter>
#include <QLoggingCategory>
#include <QStringList>

namespace {

// The settings group of the application's own switches.
constexpr int kApplicationSettingsGroup = 37;

// A font that cannot be found or loaded is left out.
void LoadResourceFont(QtQorResourceId id)
{
    const TString path = LookupResource(id);
    if (!path.isEmpty())
        QFontDatabase::addApplicationFont(path);
}

bool IsFontFile(const QString& path)
{
    for (const char* extension : {".ttf", ".otf", ".pfa", ".pfb"}) {
        if (path.endsWith(QLatin1String(extension), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// Fonts that tests install beside the support folder, when alternative paths are allowed.
void LoadTestFonts()
{
    const TPath directory = AppConfig::GetInstance().GetQorvaneSupportPath().Parent() / u"qorvane-tests" / u"test-fonts";
    if (!DirectoryExists(directory)) {
        LogMessage(TLog::Warn, TFormat(u"Font directory not found. Skipping: %1", directory.NativeString()));
        return;
    }
    LogMessage(TLog::Info, TFormat(u"Loading fonts from %1", directory.NativeString()));
    const QDir dir(directory.NativeString());
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden, QDir::Name)) {
        const QString path = dir.filePath(name);
        if (IsFontFile(path))
            QFontDatabase::addApplicationFont(path);
    }
}

// Warnings of the web engine's scripts and of TLS are silenced unless the settings ask for them.
QString LoggingFilterRules()
{
    const TSettings settings;
    QStringList rules;
    if (!settings.GetBoolValue(kApplicationSettingsGroup, u"QtWebEngineJsWarnings", false))
        rules << QStringLiteral("js.warning=false");
    if (!settings.GetBoolValue(kApplicationSettingsGroup, u"QtNetworkSslWarnings", false))
        rules << QStringLiteral("qt.network.ssl.warning=false");
    return rules.join(u'\n');
}

} // namespace

void TStartup::StartQt()
{
    StartupTrace::Scope trace("TStartup::StartQt");
    if (!QCoreApplication::instance())
        ThrowLogicException("modules/startup/qorstart/main/startup/TStartup_Qt", 125,
                            TString(u"QApplication must be created before calling TStartup::StartQt()"));
    QCoreApplication::setAttribute(Qt::AA_NativeWindows, false);
    QLoggingCategory::setFilterRules(LoggingFilterRules());

    // Asked once so that the image plug-ins are loaded now, not during the first request.
    (void)QImageReader::supportedImageFormats();
    (void)QImageWriter::supportedImageFormats();
    QImageReader::setAllocationLimit(0);

    // The protocol server draws no text, so it loads no fonts.
    if (!AppConfig::GetInstance().GetIsExternalProtocolServer()) {
        for (QtQorResourceId id : BuiltinFontResources())
            LoadResourceFont(id);
        if (AppConfig::GetInstance().GetAllowAltPathsFlag())
            LoadTestFonts();
        (void)FontFallbackManager::Get();
    }
    RegisterShutdown(u"StopQt", [] {});
}

void TStartup::StopQt()
{
}

void TStartup::StartResourceRegistrationCache()
{
    StartupTrace::Scope trace("TStartup::StartResourceRegistrationCache");
    InitResourceRegistrationCache();
    RegisterShutdown(u"StopResourceRegistrationCache", [] {});
}

void TStartup::StopResourceRegistrationCache()
{
}
