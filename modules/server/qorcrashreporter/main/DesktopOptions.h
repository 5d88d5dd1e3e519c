#pragma once
// The repository of a desktop product, for commands run for a desktop.

#include "qorcoreplatform/TPath.h"
#include "qorsys/TString.h"

namespace QorErrorReporting {

struct DesktopOptions {
    TPath repositoryPath;
    TString repositoryLanguage;
};

} // namespace QorErrorReporting
