#pragma once
// What counts as an attempt to deliver a package, decided here alone, and when a package is
// given up.
//
// - An attempt is counted only by the service's word on a request of the package that reached
//   it: a status that is no success, a reply that cannot be used, a refused or failed
//   connection (ServicesWord). No failure of this machine counts, with or without an error
//   number (a full disk, a file gone, a record too large to read back, a JSON type error, a
//   zip library's code, the encryption's size limit, trusted certificates that cannot be
//   read): the package waits for the next run, with one warning a run.
// - Everything of this machine is made and read back before the package is marked Started
//   (Begin): a run stopped before a package's first request costs it nothing.
// - A run stopped while the package was Started costs it one attempt at most, none when that
//   run recorded progress on it (a part's tag saved, or the completion posted): the progress
//   record names the attempt that last made progress on it (MadeProgress). Nor does it cost one
//   before the attempt recorded that the service answered one of its requests (Answered): a
//   run stopped between marking the package Started and its first request's reply may not have
//   reached the service at all.
// - A package is given up once it holds kMaxAttempts recorded results, and only when its last
//   attempt went on with a fresh upload: an upload resumed from an earlier run may fail for
//   what happened to it since (its store aborted it, its parts went stale), which says nothing
//   of whether the package can be delivered. Such a package's next attempt starts a new upload
//   instead.

#include "Package.h"
#include "PackageUploadProgress.h"
#include "UploadResult.h"

#include <cstddef>
#include <exception>

namespace QorErrorReporting {

class UploadAttempts {
public:
    // Recorded results after which a package still unfinished is given up.
    static constexpr std::size_t kMaxAttempts = 3;

    // The attempt begins: the package's first request to the service is about to go. Marks it
    // Started with the attempt's new id and the upload it goes on with, in one save.
    static void Begin(Package& package, UploadKind upload);
    // The service answered a request of the attempt, whatever it said. Recorded in the attempt
    // record, saved once an attempt; nothing for a package that no attempt of Begin marked. A
    // save that fails throws: a failure of this machine, never an attempt (Failed), which leaves
    // the package as its file holds it, its attempt not yet answered.
    static void Answered(Package& package);
    // The attempt goes on with a new upload (the one it had is gone at the service); kept with
    // the next save.
    static void BeganAnew(Package& package);
    // The attempt is about to record progress in `progress`: a part's tag (which the record's
    // save of it then carries), or, when `completing`, the completion it is about to post
    // (saved now when that is news). Nothing for a package that no attempt of Begin marked.
    static void MadeProgress(const Package& package, PackageUploadProgress& progress, bool completing);
    // The attempt succeeded: Complete with its success, in one save.
    static void Succeeded(Package& package);
    // The attempt failed with `failure` (a QorvaneException or a Json::TypeError): when the
    // service's word says so, the failure is recorded (NetworkError for a failed connection,
    // ClientError otherwise, with the upload it went on with) and logged as the event
    // "crashes-upload"; otherwise it is none of the package's attempts, and the warning says
    // so. Either way the package waits as PendingRetry. Other exceptions pass unchanged.
    static void Failed(Package& package, const std::exception_ptr& failure);
    // Whether `failure` is the service's word that a request failed.
    static bool IsServicesWord(const std::exception_ptr& failure);

    // A package the previous run left Started (stopped while it was sent): whether that costs an
    // attempt. Not when the stopped attempt had no answer of the service on record, nor when it
    // recorded progress on its upload, nor when that cannot be told this run (its progress
    // record cannot be read now); a state file of an earlier version, which does not tell its
    // attempt, costs one.
    static bool StoppedAttemptCounts(const Package& package);
    // The result that records a stopped attempt that counts.
    static UploadResult StoppedAttempt(const Package& package);
    // Whether the package, holding kMaxAttempts results or more, may be given up: its last
    // attempt (the one of a run stopped while the package was Started, when `leftStarted`)
    // went on with a fresh upload. Otherwise the upload it resumed is forgotten, so that the
    // next attempt is a fresh one, and the answer is false; so too, changing nothing, when
    // that cannot be told this run (the progress record is there but cannot be read now).
    static bool MayGiveUp(Package& package, bool leftStarted);

    UploadAttempts() = delete;
};

} // namespace QorErrorReporting
