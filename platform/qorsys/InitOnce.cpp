#include "qorsys/InitOnce.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace InitOnceDetail {

namespace {

// One per target: its builder runs under this entry's lock only, so builders of other
// targets (and readers of targets already built) never wait for it.
struct Entry {
    std::mutex mutex;
    bool built = false;
    boost::any holder;
};

struct Store {
    // Held only to find or add an entry, never while a builder runs.
    std::mutex mutex;
    std::unordered_map<void**, std::unique_ptr<Entry>> entries;
};

Store& GetStore()
{
    // Never destroyed: what it holds is handed out for the rest of the process, also
    // to code that runs while static objects are being destroyed.
    static Store* store = new Store;
    return *store;
}

Entry& EntryOf(void** target)
{
    Store& store = GetStore();
    std::lock_guard lock(store.mutex);
    std::unique_ptr<Entry>& entry = store.entries[target];
    if (!entry)
        entry = std::make_unique<Entry>();
    return *entry;
}

} // namespace

void Run(void** target, const Init& init, void* context, const Get& get)
{
    // A target once set is only read: the release store below makes the built object
    // visible to every thread that sees the pointer.
    std::atomic_ref<void*> published(*target);
    if (published.load(std::memory_order_acquire))
        return;
    Entry& entry = EntryOf(target);
    std::lock_guard lock(entry.mutex);
    if (entry.built)
        return;
    boost::any holder = init(context);
    void* object = get(holder);
    entry.holder = std::move(holder);
    entry.built = true;
    published.store(object, std::memory_order_release);
}

} // namespace InitOnceDetail
