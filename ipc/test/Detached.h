#pragma once

#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

// Runs call on a thread of its own and returns its future, which does not wait for the thread when it is
// dropped. A test of a call that must not hang waits on the future with a limit: a call that does hang is
// then left behind and the test fails instead of hanging. What call uses must be owned by call itself;
// it is released before the result is given, so a test that ends on the result does not leave the thread
// still tearing it down while the process exits.
template <typename Call>
auto RunDetached(Call call)
{
    using Result = decltype(call());
    std::promise<Result> promise;
    auto future = promise.get_future();
    std::thread([call = std::optional<Call>(std::move(call)), promise = std::move(promise)]() mutable {
        try
        {
            if constexpr (std::is_void_v<Result>)
            {
                (*call)();
                call.reset();
                promise.set_value();
            }
            else
            {
                Result result = (*call)();
                call.reset();
                promise.set_value(std::move(result));
            }
        }
        catch (...)
        {
            call.reset();
            promise.set_exception(std::current_exception());
        }
    }).detach();
    return future;
}

// RunDetached for a call whose outcome a test compares as text: what() of the std::runtime_error it throws,
// or `returned` when it returns.
template <typename Call>
std::future<std::string> RunDetachedOutcome(Call call, std::string returned)
{
    return RunDetached([call = std::move(call), returned = std::move(returned)]() -> std::string {
        try
        {
            call();
            return returned;
        }
        catch (const std::runtime_error& e)
        {
            return e.what();
        }
    });
}
