#pragma once
// A "rotate-log" event of a product log: the file that was closed (old path) and the
// file that goes on with the log (new path). Both empty when no such event was found.

#include "qorcoreplatform/TPath.h"

namespace QorErrorReporting {

class RotateLogEvent {
public:
    RotateLogEvent() = default;
    RotateLogEvent(const TPath& newPath, const TPath& oldPath) : m_oldPath(oldPath), m_newPath(newPath) {}

    const TPath& GetOldPath() const { return m_oldPath; }
    const TPath& GetNewPath() const { return m_newPath; }

private:
    TPath m_oldPath;
    TPath m_newPath;
};

} // namespace QorErrorReporting
