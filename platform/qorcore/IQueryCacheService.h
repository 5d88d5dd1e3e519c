#pragma once
// The session's cache of query results.

#include "qorsys/RefCount.h"

class IQueryCacheService : public RefCntObject {
public:
    ~IQueryCacheService() override = default;
    virtual void Clear() = 0;
};
