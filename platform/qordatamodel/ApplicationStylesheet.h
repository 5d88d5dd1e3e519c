/*
 * Defines a stylesheet that answers with the fixed name Default and traces its own creation and
 * destruction.
 */
#pragma once
// The application's default stylesheet.

#include "qorcore/IApplicationStylesheet.h"

class ApplicationStylesheet : public IApplicationStylesheet {
public:
    ApplicationStylesheet();
    ~ApplicationStylesheet() override;
    TString GetName() const override { return u"Default"; }
};
