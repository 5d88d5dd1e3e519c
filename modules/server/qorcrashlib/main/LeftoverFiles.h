#pragma once
// The files of the dump directories that the reporter leaves where they are on purpose and
// has reported once: a file of no supported kind, or the files of a crash that hold no
// primary dump (a second manifest the product wrote, a manifest written again after its
// crash was sent, a file that changed after its zip, once their package is done, the files
// of a crash folder too large for one package). The run that first meets such a file warns;
// later runs pass it over at detail level.
//
// Kept as "leftover-files.json" in the data directory, {"files":[path,...],"crashes":[name,...]}
// ("crashes" is missing in records of earlier versions), and only while it names anything.
// A crash whose files are too many to name one by one is named instead: all its files are
// known then. The record stays within kMaxBytes, far below what a record may hold to be read
// back, and is written only when what it names changed. A file no longer listed in the dump
// directories, and a crash none of whose files is, is forgotten, so the record never names
// more than the dump directories hold.

#include "JsonFileSerializedObject.h"
#include "qorcoreplatform/TPath.h"
#include "qorsys/TString.h"

#include <cstdint>
#include <memory>
#include <set>

namespace QorErrorReporting {

class LeftoverFiles : public JsonFileSerializedObject {
public:
    // The most text of names the record holds.
    static constexpr std::uint64_t kMaxBytes = kMaxRecordBytes / 4;

    // Members are matched ignoring case; an entry that is no text is skipped.
    // Json::TypeError for a value that is not an object.
    explicit LeftoverFiles(const Json::Value& json);

    // The record of `dataDirectory`: read from its file, or empty (a file that cannot be
    // read is set aside by the loader, with a warning). What runs killed while writing it
    // left beside it is removed first.
    static std::shared_ptr<LeftoverFiles> LoadFrom(const TPath& dataDirectory);

    Json::Value ToJson() const override;

    // Whether `file` was reported as left in place, by itself or with its crash.
    bool IsKnown(const TPath& file) const { return m_files.count(file) != 0; }
    bool IsKnownCrash(const TString& name) const { return m_crashes.count(name) != 0; }
    // Remembers `file` as reported; false, remembering nothing, when it does not fit.
    bool Remember(const TPath& file);
    // Remembers the files of `crash` (`files`, all of them the crash's) as reported: each
    // file when they all fit, else the crash itself. False when neither fits.
    bool RememberCrash(const TString& crash, const std::set<TPath>& files);
    // Forgets every file that is not in `listed`, the files the dump directories hold now.
    void KeepOnly(const std::set<TPath>& listed);
    // Forgets every crash that is not in `present`, those that files listed now belong to.
    void KeepOnlyCrashes(const std::set<TString>& present);
    // Writes what changed since the record was read: the file, or its removal when the
    // record names nothing. A failure is logged as a warning and costs only the memory.
    void SaveChanges();

private:
    // The bytes the record's text spends on `name`.
    static std::uint64_t BytesOf(const TString& name);
    bool Fits(std::uint64_t bytes) const { return m_bytes + bytes <= kMaxBytes; }
    // Adds `item` (written as `text`) to `into` when it fits; true when it is there now.
    template <typename T>
    bool Add(std::set<T>& into, const T& item, const TString& text);

    std::set<TPath> m_files;
    std::set<TString> m_crashes;
    std::uint64_t m_bytes = 0;
    bool m_changed = false;
};

} // namespace QorErrorReporting
