#pragma once
// The static object repository: process-wide objects that live from
// InitializeStaticRepository until DeinitializeStaticRepository, which destroys them
// newest first. Objects are kept by name; a name holds one object.

#include <memory>
#include <string>

class StaticRepository {
public:
    static bool IsInitialized();
    // Keeps `object` under `name`, replacing (and destroying) an earlier one. Throws a
    // logic exception when the repository is not initialised.
    static void Put(const std::string& name, std::shared_ptr<void> object);
    // The object kept under `name`; null when there is none.
    static std::shared_ptr<void> Get(const std::string& name);
};

void InitializeStaticRepository();
// Destroys every kept object, newest first; a repository that is not initialised is left alone.
void DeinitializeStaticRepository();
