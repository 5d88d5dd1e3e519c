#pragma once
// The platform's built-in resources (fonts, images) by 32-bit identifier. Modules
// register where each resource lies; the start-up step builds the lookup cache once,
// and lookups read it from any thread.

#include "qorsys/TString.h"

#include <array>
#include <cstdint>

using QtQorResourceId = std::uint32_t;

// Where the built-in resource `id` lies. Registering again replaces the path.
void RegisterResource(QtQorResourceId id, const TString& path);
// Builds the lookup cache from what is registered; later registrations join it too.
void InitResourceRegistrationCache();
bool IsResourceRegistrationCacheInitialized();
// The path of the resource; empty when nothing is registered under `id`.
TString LookupResource(QtQorResourceId id);

// The identifiers of the platform's 24 built-in fonts, in the order they are loaded.
const std::array<QtQorResourceId, 24>& BuiltinFontResources();
