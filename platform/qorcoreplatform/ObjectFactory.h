#pragma once
// The platform's object factory: objects made by module and object name. A module
// registers a maker for each object it offers; asking for an object nobody offers
// gives null.

#include "qorsys/RefCount.h"
#include "qorsys/TString.h"

#include <functional>

class ObjectFactory {
public:
    using Maker = std::function<RefCntPtr<RefCntObject>()>;

    // Offers `maker` for (module, name), replacing an earlier maker of that pair.
    static void Register(const TString& module, const TString& name, Maker maker);
    // Withdraws the maker of (module, name), if any.
    static void Unregister(const TString& module, const TString& name);
    // A new object from the maker of (module, name); null when there is none.
    static RefCntPtr<RefCntObject> Create(const TString& module, const TString& name);
};

namespace ObjectFactoryUtils {

// ObjectFactory::Create under the name the platform's callers use.
inline RefCntPtr<RefCntObject> CreateObject(const TString& module, const TString& name)
{
    return ObjectFactory::Create(module, name);
}

} // namespace ObjectFactoryUtils
