/*
 * Makes connectivity exceptions through one process-wide creator that can be replaced, or as plain
 * ones while none is set.
 */
#include "qorconnect/ConnectivityException.h"

#include <mutex>

namespace {

std::mutex g_mutex;
ConnectivityExceptionFactory::Creator g_creator;

} // namespace

std::unique_ptr<ConnectivityException> ConnectivityExceptionFactory::Create(const TString& message,
                                                                            const TError::ErrorInfo& info,
                                                                            const ConnectivityErrorInfo& details)
{
    Creator creator;
    {
        std::lock_guard lock(g_mutex);
        // Copied so that the creator runs without the lock and may itself call the factory; a null
        // result from it goes back to the caller unchanged.
        creator = g_creator;
    }
    if (creator)
        return creator(message, info, details);
    return std::make_unique<ConnectivityException>(message, info, details);
}

void ConnectivityExceptionFactory::SetCreator(Creator creator)
{
    std::lock_guard lock(g_mutex);
    g_creator = std::move(creator);
}
