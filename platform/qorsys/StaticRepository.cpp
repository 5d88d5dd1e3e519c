/*
 * A process-wide list of named shared objects, guarded by one mutex and open for storing between
 * initialization and deinitialization. Outside that span Put throws and Get finds nothing.
 * Teardown moves the list out under the lock and destroys the objects after letting it go.
 */
#include "qorsys/StaticRepository.h"

#include "qorsys/QorvaneException.h"
#include "qorsys/StartupTrace.h"

#include <mutex>
#include <utility>
#include <vector>

namespace {

struct Repository {
    std::mutex mutex;
    bool initialized = false;
    // In insertion order, so that teardown runs newest first.
    std::vector<std::pair<std::string, std::shared_ptr<void>>> objects;
};

Repository& State()
{
    static Repository* repository = new Repository; // outlives every static that may ask it
    return *repository;
}

} // namespace

bool StaticRepository::IsInitialized()
{
    Repository& r = State();
    std::lock_guard lock(r.mutex);
    return r.initialized;
}

void StaticRepository::Put(const std::string& name, std::shared_ptr<void> object)
{
    Repository& r = State();
    std::shared_ptr<void> replaced;
    {
        std::lock_guard lock(r.mutex);
        if (!r.initialized)
            ThrowLogicException(__FILE__, __LINE__, TString(u"Static repository used before it was initialized"));
        // A replaced name moves to the end of the order: after a, b and a again the list is b, a,
        // so teardown drops a first.
        for (auto it = r.objects.begin(); it != r.objects.end(); ++it) {
            if (it->first == name) {
                replaced = std::move(it->second);
                r.objects.erase(it);
                break;
            }
        }
        r.objects.emplace_back(name, std::move(object));
    }
    // `replaced` dies here, outside the lock, so its destructor may use the repository.
}

std::shared_ptr<void> StaticRepository::Get(const std::string& name)
{
    Repository& r = State();
    std::lock_guard lock(r.mutex);
    for (const auto& [n, object] : r.objects) {
        if (n == name)
            return object;
    }
    // An unknown name and an uninitialized repository look the same to the caller.
    return nullptr;
}

void InitializeStaticRepository()
{
    Repository& r = State();
    std::lock_guard lock(r.mutex);
    // A repeated call keeps the stored objects but records another trace line.
    r.initialized = true;
    StartupTrace::Record("+ StaticRepository");
}

void DeinitializeStaticRepository()
{
    Repository& r = State();
    std::vector<std::pair<std::string, std::shared_ptr<void>>> objects;
    {
        std::lock_guard lock(r.mutex);
        if (!r.initialized)
            return;
        // With the list taken out and the flag cleared, a destructor that calls Get during
        // teardown receives null instead of waiting on the mutex.
        objects = std::move(r.objects);
        r.objects.clear();
        r.initialized = false;
    }
    // Popping from the back fixes the newest-first order, which the vector's own destructor does
    // not promise. An object that a caller still shares lives on until that caller lets go.
    while (!objects.empty())
        objects.pop_back();
    StartupTrace::Record("- StaticRepository");
}
