#pragma once
// The upload-metadata values given on the command line. An empty field was not given.

#include "qorsys/TString.h"

namespace QorErrorReporting {

struct MetadataOptions {
    TString clientIssueId;
    TString clientProductBuild;
    TString clientProductType;
    TString clientChannel;
    TString systemOs;
    TString systemOsVersion;
    TString systemOsArchitecture;
    // "true", "false" or empty.
    TString clientProductBeta;

    bool operator==(const MetadataOptions&) const = default;
};

} // namespace QorErrorReporting
