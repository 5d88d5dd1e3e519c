/*
 * Callers of GetInstance share one object, so Initialize has to run before GetMetadataOptions,
 * which otherwise returns empty fields.
 */
#include "MetadataOverrides.h"

namespace QorErrorReporting {

MetadataOverrides* MetadataOverrides::GetInstance()
{
    return Singleton<MetadataOverrides>::GetInstance();
}

void MetadataOverrides::Initialize(const MetadataOptions& options)
{
    m_options = options;
}

MetadataOptions MetadataOverrides::GetMetadataOptions() const
{
    return m_options;
}

} // namespace QorErrorReporting
