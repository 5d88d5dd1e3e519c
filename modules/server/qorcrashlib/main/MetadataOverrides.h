#pragma once
// The process-wide copy of the upload-metadata values given on the command line; the
// upload code uses a non-empty value in place of the package's own.

#include "MetadataOptions.h"
#include "Singleton.h"

namespace QorErrorReporting {

class MetadataOverrides {
public:
    MetadataOverrides() = default;
    virtual ~MetadataOverrides() = default;

    static MetadataOverrides* GetInstance();

    // Replaces every stored value, empty ones included.
    void Initialize(const MetadataOptions& options);
    MetadataOptions GetMetadataOptions() const;

private:
    MetadataOptions m_options;

    QOR_SINGLETON_MEMBERS(MetadataOverrides);
};

} // namespace QorErrorReporting
