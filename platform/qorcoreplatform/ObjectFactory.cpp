/*
 * Keeps a process-wide map from (module, name) to maker functions, guarded by one mutex. Register
 * and Unregister change the map; Create looks the maker up under the lock, copies it and calls the
 * copy after unlocking.
 */
#include "qorcoreplatform/ObjectFactory.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::pair<TString, TString>, ObjectFactory::Maker> makers;
};

Registry& State()
{
    static Registry* registry = new Registry; // modules may ask for objects during exit
    return *registry;
}

} // namespace

void ObjectFactory::Register(const TString& module, const TString& name, Maker maker)
{
    Registry& r = State();
    std::lock_guard lock(r.mutex);
    r.makers[{module, name}] = std::move(maker);
}

void ObjectFactory::Unregister(const TString& module, const TString& name)
{
    Registry& r = State();
    std::lock_guard lock(r.mutex);
    r.makers.erase({module, name});
}

RefCntPtr<RefCntObject> ObjectFactory::Create(const TString& module, const TString& name)
{
    Maker maker;
    {
        Registry& r = State();
        std::lock_guard lock(r.mutex);
        auto it = r.makers.find({module, name});
        if (it == r.makers.end())
            return nullptr;
        // The copy stays callable even when another thread unregisters or replaces the pair before
        // the call.
        maker = it->second;
    }
    // Outside the lock: a maker may itself ask the factory for objects.
    return maker();
}
