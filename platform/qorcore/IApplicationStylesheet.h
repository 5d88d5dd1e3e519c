#pragma once
// The application's stylesheet (fonts and colours of rendered views).

#include "qorsys/RefCount.h"
#include "qorsys/TString.h"

class IApplicationStylesheet : public RefCntObject {
public:
    ~IApplicationStylesheet() override = default;
    virtual TString GetName() const = 0;
};
