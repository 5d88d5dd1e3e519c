#pragma once
// The spatial engine: map projections, read from the projection directory given at
// start. Initialize and Shutdown bracket its use; a second Initialize replaces the
// directory.

#include "qorcoreplatform/TPath.h"

class SpatialEngine {
public:
    static void Initialize(const TPath& projectionDir);
    static void Shutdown();
    static bool IsInitialized();
    // The directory given to Initialize; empty when not initialised.
    static TPath GetProjectionDir();
};
