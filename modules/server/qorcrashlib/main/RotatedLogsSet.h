#pragma once
// The files of one product log across its rotations. The chain starts at the file
// that the start file's "open-log" event names and follows each file's last
// "rotate-log" event to the next, until a file is closed ("close-log"), its rotation
// names another file than itself, or 20 files are listed. Only the first and last
// 4000 bytes of each file are read.

#include "PathConfinement.h"
#include "qorcoreplatform/TPath.h"

#include <vector>

namespace QorErrorReporting {

class RotatedLogsSet {
public:
    // The chain may lead only to files inside the configured dump and log directories.
    explicit RotatedLogsSet(const TPath& startPath);
    // The chain may lead only where `confinement` allows.
    RotatedLogsSet(const TPath& startPath, PathConfinement confinement);

    // Follows the chain. Throws QorvaneException "ReadLogSet has exceeded the max
    // iteration count!" when a 21st file would follow (the 20 found stay listed), and
    // passes on the file-system facade's exceptions (the file being read is already
    // listed). A file named outside the confinement ends the chain before it is listed,
    // with a warning.
    void ReadLogSet();

    // The files found, in chain order; a cycle lists files again. Throws
    // QorvaneException before ReadLogSet was called.
    const std::vector<TPath>& GetPaths() const;

private:
    TPath m_startPath;
    std::vector<TPath> m_paths;
    bool m_read = false;
    PathConfinement m_confinement;
};

} // namespace QorErrorReporting
