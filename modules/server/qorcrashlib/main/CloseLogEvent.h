#pragma once
// A "close-log" event of a product log: the path of the file it closed. Empty when
// no such event was found.

#include "qorcoreplatform/TPath.h"

namespace QorErrorReporting {

class CloseLogEvent {
public:
    CloseLogEvent() = default;
    explicit CloseLogEvent(const TPath& path) : m_path(path) {}

    const TPath& GetPath() const { return m_path; }

private:
    TPath m_path;
};

} // namespace QorErrorReporting
