/*
 * Keeps one process-wide handler in an atomic, so threads can swap and read it without further
 * locking.
 */
#include "qorsys/LogicAssertHook.h"

#include <atomic>

namespace LogicAssertHook {

namespace {
std::atomic<Handler> g_handler{nullptr};
}

Handler Set(Handler handler)
{
    return g_handler.exchange(handler);
}

Handler Get()
{
    return g_handler.load();
}

} // namespace LogicAssertHook
