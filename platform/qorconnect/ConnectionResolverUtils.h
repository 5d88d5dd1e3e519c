#pragma once
// What connections tell the data sources about the product that connects.

#include "qorsys/TString.h"

namespace Connect {

class ConnectionResolverUtils {
public:
    // The product name and version that connections hand to a data source as their
    // client information ("Qorvane 1.0").
    static TString GetProductNameForClientInfo();
};

} // namespace Connect
