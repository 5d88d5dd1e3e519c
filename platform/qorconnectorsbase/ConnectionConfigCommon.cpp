/*
 * Keeps one process-wide rule behind a mutex and asks it before an option enters a class's table;
 * tables already built are not revisited when the rule changes.
 */
#include "qorconnectorsbase/ConnectionConfigCommon.h"

#include <mutex>

namespace {

std::mutex g_mutex;
ConnectionConfigCommon::ViewerCredentialsRule g_rule;

bool Admits(AuthenticationEnums::AuthOption option)
{
    // The rule is copied under the lock and called after it is released, so a rule may itself
    // install another one without deadlock.
    ConnectionConfigCommon::ViewerCredentialsRule rule;
    {
        std::lock_guard lock(g_mutex);
        rule = g_rule;
    }
    return !rule || rule(option);
}

} // namespace

void ConnectionConfigCommon::TryAddViewerCredentialsAuth(AuthOptionMap& options,
                                                         AuthenticationEnums::AuthOption option, TString text)
{
    if (Admits(option))
        options.emplace(option, std::move(text));
}

void ConnectionConfigCommon::SetViewerCredentialsRule(ViewerCredentialsRule rule)
{
    std::lock_guard lock(g_mutex);
    g_rule = std::move(rule);
}
