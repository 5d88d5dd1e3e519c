#include "qorcore/AsyncTaskCancel.h"

#include <mutex>

namespace AsyncTask {

namespace {
std::mutex g_mutex;
RefCntPtr<CancelEvent>& Current()
{
    static RefCntPtr<CancelEvent> event;
    return event;
}
} // namespace

void Cancel::Create()
{
    Set(makeRefCnt<CancelEvent>());
}

void Cancel::Set(RefCntPtr<CancelEvent> event)
{
    RefCntPtr<CancelEvent> old;
    {
        std::lock_guard lock(g_mutex);
        old = std::exchange(Current(), std::move(event));
    }
}

RefCntPtr<CancelEvent> Cancel::Get()
{
    std::lock_guard lock(g_mutex);
    return Current();
}

bool Cancel::IsCancelled()
{
    auto event = Get();
    return event && event->IsSignaled();
}

} // namespace AsyncTask
