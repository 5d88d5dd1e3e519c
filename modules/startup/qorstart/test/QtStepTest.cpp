/*
 * Checks the Qt startup step and the resource registration cache step: the need for an application
 * object, logging filters, test fonts and resource lookup. A test creates the application object
 * it needs, sets AppConfig or TSettings, and may call StartQt several times to see the effect of a
 * changed setting. Filter rules and loaded fonts belong to the process, so the tests clear the
 * rules or compare with a snapshot taken beforehand.
 */
#include "StepTestSupport.h"

#include "qorcoreplatform/TSettings.h"
#include "qorcorexml/ResourceRegistry.h"
#include "qorsys/QorvaneException.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLoggingCategory>

#include <filesystem>
#include <memory>
#include <set>

namespace {

const char* const kSerif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
const char* const kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Qt keeps references to argc and argv for as long as the application object lives, so they are
// static. The offscreen platform is chosen before construction, so a GUI application needs no
// display.
template <typename App>
std::unique_ptr<App> MakeApplication()
{
    static int argc = 1;
    static char name[] = "qorstart_test";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return std::make_unique<App>(argc, argv);
}

// The families of every application font loaded so far (ids are handed out in order).
std::set<std::string> ApplicationFontFamilies()
{
    std::set<std::string> families;
    // An id that was never handed out gives an empty list, so running past the last font does no
    // harm. Fonts with ids from 64 on would be missed.
    for (int id = 0; id < 64; ++id)
        for (const QString& family : QFontDatabase::applicationFontFamilies(id))
            families.insert(family.toStdString());
    return families;
}

bool WarningsOn(const char* category)
{
    return QLoggingCategory(category).isWarningEnabled();
}

} // namespace

TEST_F(StepTest, QtStepNeedsTheApplicationObject)
{
    // The other tests hold their application in a local unique_ptr, so none is left over here,
    // whichever test runs first.
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    try {
        TStartup::StartQt();
        FAIL() << "no exception";
    } catch (const LogicException& e) {
        EXPECT_EQ(e.GetMessage(), u"QApplication must be created before calling TStartup::StartQt()");
        EXPECT_EQ(e.GetLine(), 125);
    }
}

TEST_F(StepTest, QtStepSilencesScriptAndTlsWarningsUnlessTheSettingsAskForThem)
{
    const auto app = MakeApplication<QCoreApplication>();
    TStartup::StartQt();
    EXPECT_FALSE(WarningsOn("js"));
    EXPECT_FALSE(WarningsOn("qt.network.ssl"));
    // An unrelated category stays on, which shows that the filter covers only the named ones.
    EXPECT_TRUE(WarningsOn("qt.other"));

    TSettings settings;
    settings.SetBoolValue(37, u"QtWebEngineJsWarnings", true);
    settings.SetBoolValue(37, u"QtNetworkSslWarnings", true);
    // The second run reads the settings afresh and has to lift the filter set by the first.
    TStartup::StartQt();
    EXPECT_TRUE(WarningsOn("js"));
    EXPECT_TRUE(WarningsOn("qt.network.ssl"));

    TStartup::Stop();
    EXPECT_TRUE(Contains(Trace(), "stop StopQt"));
    // The filter rules would otherwise stay in force for the tests that follow.
    QLoggingCategory::setFilterRules(QString());
}

TEST_F(StepTest, QtStepLoadsTestFontsOnlyOutsideTheProtocolServer)
{
    if (!std::filesystem::exists(kSerif) || !std::filesystem::exists(kSans))
        GTEST_SKIP() << "no DejaVu fonts on this machine";
    // Loading fonts needs a GUI application; the core one is not enough.
    const auto app = MakeApplication<QGuiApplication>();
    AppConfig& config = AppConfig::GetInstance();
    SetOptions({});
    // The step looks for the fonts beside the support directory: "install/qorvane-support" leads
    // to "install/qorvane-tests/test-fonts". The support directory itself is never created here.
    const std::string support = dir / "install/qorvane-support";
    const std::string fonts = dir / "install/qorvane-tests/test-fonts";
    std::filesystem::create_directories(fonts);
    // The upper-case extension must be accepted as a font file.
    std::filesystem::copy_file(kSerif, fonts + "/Sample.TTF");
    std::filesystem::copy_file(kSans, fonts + "/readme.txt"); // a font, but not by its name
    config.SetQorvaneSupportPath(TPath(support));
    config.SetAllowAltPathsFlag(true);
    LogImpl::Get().InitializeLoggingChannels(TPath(LogDir() + "/qt.txt"));
    const std::set<std::string> before = ApplicationFontFamilies();

    // The protocol server loads no fonts and looks at no font directory.
    config.SetIsExternalProtocolServer(true);
    TStartup::StartQt();
    EXPECT_EQ(ApplicationFontFamilies(), before);

    config.SetIsExternalProtocolServer(false);
    TStartup::StartQt();
    // Families present before are taken out, leaving what this run added. The sans font, copied as
    // "readme.txt", must not be among them.
    std::set<std::string> added = ApplicationFontFamilies();
    for (const std::string& family : before)
        added.erase(family);
    EXPECT_EQ(added, std::set<std::string>{"DejaVu Serif"});

    // The third run covers a missing directory, which is logged and skipped without an error.
    std::filesystem::remove_all(fonts);
    TStartup::StartQt();
    LogImpl::Get().Close();
    const auto messages = LogMessages(LogDir() + "/qt.txt");
    EXPECT_TRUE(Contains(messages, "Loading fonts from " + fonts));
    EXPECT_TRUE(Contains(messages, "Font directory not found. Skipping: " + fonts));
}

TEST_F(StepTest, ResourceRegistrationCacheStep)
{
    // Registered before the cache starts, and it must still be found through the cache afterwards.
    // An unknown id gives an empty path.
    RegisterResource(0x0F0A0001, u"/fonts/one.ttf");
    TStartup::StartResourceRegistrationCache();
    EXPECT_TRUE(IsResourceRegistrationCacheInitialized());
    EXPECT_EQ(LookupResource(0x0F0A0001), u"/fonts/one.ttf");
    EXPECT_TRUE(LookupResource(0x0F0A00FF).isEmpty());
    TStartup::Stop();
    EXPECT_TRUE(Contains(Trace(), "stop StopResourceRegistrationCache"));
}
