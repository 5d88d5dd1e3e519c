#pragma once
// A package's description for the collection service, kept as a JSON file beside
// the package's state file (its name with ".metadata" appended). This base is the
// record of a package without metadata of its own: its JSON form is null.

#include "JsonFileSerializedObject.h"

namespace QorErrorReporting {

class PackageMetadata : public JsonFileSerializedObject {
public:
    PackageMetadata() = default;
    // The value is not read: the base record holds nothing.
    explicit PackageMetadata(const Json::Value&) {}

    Json::Value ToJson() const override { return nullptr; }
};

} // namespace QorErrorReporting
