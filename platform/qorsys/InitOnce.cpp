#include "qorsys/InitOnce.h"

#include <mutex>
#include <unordered_map>

namespace InitOnceDetail {

namespace {

struct Store {
    // Recursive, so that a builder may itself initialise another target.
    std::recursive_mutex mutex;
    std::unordered_map<void**, boost::any> holders;
};

Store& GetStore()
{
    // Never destroyed: what it holds is handed out for the rest of the process, also
    // to code that runs while static objects are being destroyed.
    static Store* store = new Store;
    return *store;
}

} // namespace

void Run(void** target, const Init& init, void* context, const Get& get)
{
    Store& store = GetStore();
    std::lock_guard lock(store.mutex);
    if (store.holders.count(target))
        return;
    boost::any holder = init(context);
    void* object = get(holder);
    auto [it, inserted] = store.holders.emplace(target, std::move(holder));
    (void)it;
    (void)inserted;
    *target = object;
}

} // namespace InitOnceDetail
