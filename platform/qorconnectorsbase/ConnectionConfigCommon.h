#pragma once
// Connection configuration helpers shared by the connection classes.

#include "qorconnectorsbase/AuthenticationEnums.h"

#include <functional>

class ConnectionConfigCommon {
public:
    // Decides whether a viewer-credential option may be offered.
    using ViewerCredentialsRule = std::function<bool(AuthenticationEnums::AuthOption)>;

    // Adds `option` with `text` to `options` when the viewer-credential rule admits it;
    // an option already present keeps its text.
    static void TryAddViewerCredentialsAuth(AuthOptionMap& options, AuthenticationEnums::AuthOption option,
                                            TString text);

    // The rule in force. This installation admits every viewer-credential option; a
    // host (or a test) may install a stricter rule before the first table is built.
    // An empty rule restores the default.
    static void SetViewerCredentialsRule(ViewerCredentialsRule rule);
};
