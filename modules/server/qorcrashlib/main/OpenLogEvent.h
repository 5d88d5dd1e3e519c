#pragma once
// An "open-log" event of a product log: the path of the file it opened. Empty when
// no such event was found.

#include "qorcoreplatform/TPath.h"

namespace QorErrorReporting {

class OpenLogEvent {
public:
    OpenLogEvent() = default;
    explicit OpenLogEvent(const TPath& path) : m_path(path) {}

    const TPath& GetPath() const { return m_path; }

private:
    TPath m_path;
};

} // namespace QorErrorReporting
