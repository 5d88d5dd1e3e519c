#pragma once
// The files of the dump directories that the reporter leaves where they are on purpose and
// has reported once: a file of no supported kind, or the files of a crash that hold no
// primary dump (a second manifest the product wrote, a manifest written again after its
// crash was sent, a file that changed after its zip, once their package is done). The run
// that first meets such a file warns; later runs pass it over at detail level.
//
// Kept as "leftover-files.json" in the data directory, {"files":[path,...]}, and only while
// it names a file. A file that is no longer listed in the dump directories is forgotten, so
// the record never names more files than the dump directories hold.

#include "JsonFileSerializedObject.h"
#include "qorcoreplatform/TPath.h"

#include <memory>
#include <set>

namespace QorErrorReporting {

class LeftoverFiles : public JsonFileSerializedObject {
public:
    // Members are matched ignoring case; a "files" entry that is no text is skipped.
    // Json::TypeError for a value that is not an object.
    explicit LeftoverFiles(const Json::Value& json);

    // The record of `dataDirectory`: read from its file, or empty (a file that cannot be
    // read is set aside by the loader, with a warning).
    static std::shared_ptr<LeftoverFiles> LoadFrom(const TPath& dataDirectory);

    Json::Value ToJson() const override;

    // Whether `file` was reported as left in place.
    bool IsKnown(const TPath& file) const { return m_files.count(file) != 0; }
    // Remembers `file` as reported.
    void Remember(const TPath& file);
    // Forgets every file that is not in `listed`, the files the dump directories hold now.
    void KeepOnly(const std::set<TPath>& listed);
    // Writes what changed since the record was read: the file, or its removal when the
    // record names no file. A failure is logged as a warning and costs only the memory.
    void SaveChanges();

private:
    std::set<TPath> m_files;
    bool m_changed = false;
};

} // namespace QorErrorReporting
