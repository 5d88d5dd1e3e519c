#pragma once
// Geocoding: the namespaces of local geographic data, and the shape manager.

#include "qorsys/RefCount.h"
#include "qorsys/TString.h"

// One namespace of local geographic data.
class LocalDataNamespace : public RefCntObject {
public:
    explicit LocalDataNamespace(TString name) : m_name(std::move(name)) {}
    const TString& GetName() const { return m_name; }

private:
    TString m_name;
};

class GeocodingUtils {
public:
    // The process's geocoding namespace (one object for the whole process).
    static RefCntPtr<LocalDataNamespace> GetGeocodingNamespace();
    // The namespaces used for local data by default and for standard geography; each
    // setter returns the namespace it replaced (null at first).
    static RefCntPtr<LocalDataNamespace> SetDefaultLocalDataNamespace(RefCntPtr<LocalDataNamespace> ns);
    static RefCntPtr<LocalDataNamespace> SetStandardLocalDataNamespace(RefCntPtr<LocalDataNamespace> ns);
    static RefCntPtr<LocalDataNamespace> GetDefaultLocalDataNamespace();
    static RefCntPtr<LocalDataNamespace> GetStandardLocalDataNamespace();
};

class ShapeManager {
public:
    // Forgets every loaded shape.
    static void Reset();
    static int ResetCount();
};
