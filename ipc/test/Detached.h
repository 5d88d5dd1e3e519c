#pragma once

#include <future>
#include <memory>
#include <thread>
#include <utility>

// Runs call on a thread of its own and returns its future, which does not wait for the thread when it is
// dropped. A test of a call that must not hang waits on the future with a limit: a call that does hang is
// then left behind and the test fails instead of hanging. What call uses must be owned by call itself.
template <typename Call>
auto RunDetached(Call call)
{
    using Result = decltype(call());
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(call));
    auto future = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    return future;
}
