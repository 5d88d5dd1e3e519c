/*
 * Holds the one configuration object and works out the log and state directories from its options,
 * the environment and the account's home. Options are read and replaced under one mutex and handed
 * out as copies, so callers keep no reference into guarded state. Directories are computed on each
 * call, so a later change of option or environment takes effect.
 */
#include "qorcore/AppConfig.h"

#include "qorcoreplatform/TFile.h"
#include "qorcoreplatform/TSystem.h"

#include <cstdlib>

#ifndef QOR_BUILD_VERSION
#define QOR_BUILD_VERSION "0.0.0"
#endif

namespace {

TPath EnvPath(const char* name)
{
    const char* value = std::getenv(name);
    // A variable set to empty text counts as unset, so the caller's fallback applies.
    return (value && *value) ? TPath::FromNative(value) : TPath();
}

} // namespace

AppConfig& AppConfig::GetInstance()
{
    // Never destroyed: code that runs while the process exits may still use it.
    static AppConfig* instance = new AppConfig;
    return *instance;
}

TString AppConfig::GetAppTitle(int) const
{
    return u"Qorvane";
}

TString AppConfig::GetBuildVersion() const
{
    return TString(QOR_BUILD_VERSION);
}

TPath AppConfig::LogGetDir() const
{
    {
        std::lock_guard lock(m_mutex);
        const TString option = m_state.m_options.GetOptionValue(AppOptions::LogDir);
        if (!option.isEmpty())
            return TPath(option);
    }
    return StateGetDir() / TPath(u"Logs");
}

TPath AppConfig::StateGetDir()
{
    TPath state = EnvPath("XDG_STATE_HOME");
    if (state.IsEmpty())
        state = HomePath() / TPath(u".local/state");
    return state / TPath(u"Qorvane");
}

TString AppConfig::LogGetDefaultName() const
{
    TString name = ExecutablePath().Filename().NativeString();
    if (name.isEmpty())
        name = u"qorvane";
    return name + u".txt";
}

void AppConfig::SetAppOptions(const AppOptions::Map& options)
{
    std::lock_guard lock(m_mutex);
    m_state.m_options = options;
}

AppOptions::Map AppConfig::GetAppOptions() const
{
    std::lock_guard lock(m_mutex);
    return m_state.m_options;
}

void AppConfig::Reset()
{
    std::lock_guard lock(m_mutex);
    // The mutex lies outside State, so all values can be replaced at once while it is held.
    m_state = State{};
}
