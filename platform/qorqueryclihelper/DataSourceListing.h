#pragma once
// The platform's data-source registration as the query work runs it.

#include <string>
#include <vector>

// Runs the platform's data-source registration and returns the connection classes
// that registration objects registered, in registration order.
std::vector<std::string> RunDataSourceRegistration();
