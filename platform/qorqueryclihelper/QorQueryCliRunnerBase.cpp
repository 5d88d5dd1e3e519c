/*
 * Drives a query runner from start hook to stop hook and turns exceptions into an exit code. In
 * between it creates the workspace, runs the data-source registration and lists the classes if
 * asked. The two protected helpers are steps for a derived runner to call during its start.
 */
#include "qorqueryclihelper/QorQueryCliRunnerBase.h"

#include "qorcore/AppConfig.h"
#include "qorcoredata/FeatureFlags.h"
#include "qorcoredata/LanguageCode.h"
#include "qordatamodel/Preferences.h"
#include "qorqueryclihelper/DataSourceListing.h"
#include "qorsys/StartupTrace.h"

#include <exception>
#include <iostream>

QueryCliWorkspace::QueryCliWorkspace()
{
    StartupTrace::Record("+ QueryCliWorkspace");
}

QueryCliWorkspace::~QueryCliWorkspace()
{
    StartupTrace::Record("- QueryCliWorkspace");
}

QorQueryCliRunnerBase::QorQueryCliRunnerBase()
{
    // The modules a query runner loads offer their objects to the object factory.
    Preferences::RegisterWithObjectFactory();
}

QorQueryCliRunnerBase::~QorQueryCliRunnerBase() = default;

int QorQueryCliRunnerBase::Run(int argc, char** argv)
{
    try {
        const int init = InitImpl(argc, argv);
        if (init != 0)
            return init;
        DoQueryWork();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        // Also reached when InitImpl itself threw, so StopImpl must cope with a runner that is
        // only partly started.
        StopImpl();
        return -1;
    } catch (...) {
        std::cerr << "Error: unknown exception" << std::endl;
        StopImpl();
        return -1;
    }
    // Stands outside the try block, so an exception from it cannot lead to a second StopImpl.
    StopImpl();
    return 0;
}

void QorQueryCliRunnerBase::DoQueryWork()
{
    m_workspace = std::make_unique<QueryCliWorkspace>();
    // The registration runs in any case; the option decides only about the printing.
    const std::vector<std::string> classes = RunDataSourceRegistration();
    if (AppConfig::GetInstance().GetAppOptions().IsOptionSet(AppOptions::AllDataConnections)) {
        for (const std::string& name : classes)
            std::cout << name << '\n';
        std::cout.flush();
    }
}

void QorQueryCliRunnerBase::StartFeatureFlags()
{
    StartupTrace::Scope trace("QorQueryCliRunnerBase::StartFeatureFlags");
    const AppOptions::Map options = AppConfig::GetInstance().GetAppOptions();
    for (const auto& entry : options.GetAll()) {
        // An id of zero means that the option names no feature flag, and it is skipped. The
        // options must be in AppConfig before this runs.
        if (const FeatureFlagId id = GetDefaultFeatureIdLookup().GetId(entry.first))
            FeatureFlags::GetMutable().Set(id, options.GetOptionValueBool(entry.first, true));
    }
}

void QorQueryCliRunnerBase::SetupRepository()
{
    StartupTrace::Scope trace("QorQueryCliRunnerBase::SetupRepository");
    // Reads the interface language once, so it has to be set before this call.
    AppConfig::GetInstance().SetRepositoryLanguage(LanguageCode::GetUILanguageCode());
}
