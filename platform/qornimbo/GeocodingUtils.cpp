/*
 * Holds process-wide geocoding state: a fixed namespace made on first use, two replaceable ones
 * under one mutex, and an atomic count of shape resets.
 */
#include "qornimbo/GeocodingUtils.h"

#include <atomic>
#include <mutex>

namespace {
std::mutex g_mutex;
RefCntPtr<LocalDataNamespace> g_default, g_standard;
std::atomic<int> g_shapeResets{0};
} // namespace

RefCntPtr<LocalDataNamespace> GeocodingUtils::GetGeocodingNamespace()
{
    static const RefCntPtr<LocalDataNamespace> geocoding(new LocalDataNamespace(u"Geocoding"));
    return geocoding;
}

RefCntPtr<LocalDataNamespace> GeocodingUtils::SetDefaultLocalDataNamespace(RefCntPtr<LocalDataNamespace> ns)
{
    std::lock_guard lock(g_mutex);
    // The swap leaves the replaced namespace in the parameter, which is returned, so its reference
    // is not dropped while the mutex is held.
    std::swap(g_default, ns);
    return ns;
}

RefCntPtr<LocalDataNamespace> GeocodingUtils::SetStandardLocalDataNamespace(RefCntPtr<LocalDataNamespace> ns)
{
    std::lock_guard lock(g_mutex);
    std::swap(g_standard, ns);
    return ns;
}

RefCntPtr<LocalDataNamespace> GeocodingUtils::GetDefaultLocalDataNamespace()
{
    std::lock_guard lock(g_mutex);
    // The returned reference is taken before the mutex is released.
    return g_default;
}

RefCntPtr<LocalDataNamespace> GeocodingUtils::GetStandardLocalDataNamespace()
{
    std::lock_guard lock(g_mutex);
    return g_standard;
}

void ShapeManager::Reset()
{
    ++g_shapeResets;
}

int ShapeManager::ResetCount()
{
    return g_shapeResets;
}
