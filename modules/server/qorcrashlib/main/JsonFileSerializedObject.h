#pragma once
// Base of every record that the crash reporter keeps as a JSON file. A record knows
// its file; saving replaces the file's content as a whole, loading reads a record
// back, and renaming moves the file. All file access goes through Filesystem.
//
// What a caller may rely on:
// - A save never leaves a torn file: the text goes to a temporary file beside the
//   record, which is flushed, checked, forced to the disk and renamed over the record.
//   Whatever fails (open, write, full disk, sync, rename) throws, and the record's
//   file keeps its earlier content.
// - A file that cannot be read as the record (no JSON, or members the record rejects)
//   is moved aside to "<file>.corrupt" with a warning before the error is thrown, so
//   it is neither deleted nor met again as a record.

#include "Filesystem.h"
#include "Json.h"
#include "qorcoreplatform/TPath.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/TString.h"

#include <memory>

namespace QorErrorReporting {

class JsonFileSerializedObject {
public:
    // The record's JSON form, members in the order of the file.
    virtual Json::Value ToJson() const = 0;
    // Writes the record to its file; throws when the record has no file yet.
    virtual void Save();
    virtual ~JsonFileSerializedObject() = default;

    // Writes `record` to `path`, replacing the file's content (see above).
    static void Save(const TPath& path, const JsonFileSerializedObject& record);

    // Reads the file at `path` as a T (constructed from the parsed JSON value) bound
    // to that path. Read failures of the file pass to the caller unchanged; text that
    // is no JSON throws "Failed to read following content as JSON: '...'".
    template <typename T>
    static std::shared_ptr<T> Load(const TPath& path);

    // Binds the record to its file; allowed once (RenameFilePath moves it later).
    void SetFilePath(const TPath& path);
    // Moves the record's file to `path` and takes that path. A different file already
    // at `path` throws and changes nothing; the record's own path only logs a warning.
    void RenameFilePath(const TPath& path);
    // Empty while the record has no file.
    TPath GetFilePath() const { return m_filePath; }

    static TString UnexpectedParameterInJSonMessage(const TString& name);

protected:
    JsonFileSerializedObject() = default;
    JsonFileSerializedObject(const JsonFileSerializedObject&) = default;
    JsonFileSerializedObject& operator=(const JsonFileSerializedObject&) = default;

private:
    // The file's text parsed as JSON; a text that is no JSON is set aside, then thrown.
    static Json::Value ReadJson(const TPath& path);
    // Moves an unreadable record out of the way, keeping its bytes; logs the outcome.
    static void SetAside(const TPath& path);

    TPath m_filePath;
};

template <typename T>
std::shared_ptr<T> JsonFileSerializedObject::Load(const TPath& path)
{
    const Json::Value value = ReadJson(path);
    std::shared_ptr<T> record;
    try {
        record = std::make_shared<T>(value);
    } catch (const TPath::Exception&) {
        throw; // a file the record refers to, not the record itself
    } catch (const Json::TypeError&) {
        SetAside(path);
        throw;
    } catch (const QorvaneException&) {
        SetAside(path);
        throw;
    }
    record->SetFilePath(path);
    return record;
}

} // namespace QorErrorReporting
