#pragma once
// The older asynchronous-task service, kept for callers that have not moved to
// AsyncTask: they run work in the background only while this switch allows it.

#include <atomic>

class DeprecatedAsyncTaskSvc {
public:
    // Whether the old service may run work in the background; off by default.
    static inline std::atomic<bool> s_optAsyncAllowed{false};
};
