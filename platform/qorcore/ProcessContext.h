#pragma once
// The process's context: what every thread context of the process shares.

#include "qorsys/RefCount.h"

class ProcessContext : public RefCntObject {
public:
    ProcessContext();
    ~ProcessContext() override;
};
