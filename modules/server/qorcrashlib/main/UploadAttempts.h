#pragma once
// What counts as an attempt to deliver a package, and when a package is given up.
//
// A package is given up once it holds kMaxAttempts recorded results, and only when its last
// attempt went on with a fresh upload: an upload resumed from an earlier run may fail for
// what happened to it since (its store aborted it, its parts went stale), which says nothing
// of whether the package can be delivered. Such a package's next attempt starts a new upload
// instead.

#include "Package.h"

#include <cstddef>

namespace QorErrorReporting {

class UploadAttempts {
public:
    // Recorded results after which a package still unfinished is given up.
    static constexpr std::size_t kMaxAttempts = 3;

    // Whether the package, holding kMaxAttempts results or more, may be given up: its last
    // attempt (the one of a run stopped while the package was Started, when `leftStarted`)
    // went on with a fresh upload. Otherwise the upload it resumed is forgotten, so that the
    // next attempt is a fresh one, and the answer is false; so too, changing nothing, when
    // that cannot be told this run (the progress record is there but cannot be read now).
    static bool MayGiveUp(Package& package, bool leftStarted);

    UploadAttempts() = delete;
};

} // namespace QorErrorReporting
