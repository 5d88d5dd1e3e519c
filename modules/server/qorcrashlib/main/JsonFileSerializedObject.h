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
// - A file of the reporter's own that cannot be read as the record (no JSON, members
//   the record rejects, larger than kMaxRecordBytes or nested deeper than
//   Json::kMaxParseDepth) is moved aside to
//   "<file>.corrupt" with a warning before the error is thrown, so it is neither
//   deleted nor met again as a record. A file the product wrote (a crash manifest) is
//   never moved: it may be caught half-written and is read again on a later run.
// - A file larger than kMaxRecordBytes is refused unread, one nested deeper than
//   Json::kMaxParseDepth as soon as that depth is reached (RecordTooLarge).
// - A file that is there but cannot be opened or read now is no damage: it throws
//   Unreadable and is left as it is, for a later read.
// - Nothing is written that would be refused so: a record whose text is larger than its
//   kind reads back is not saved (RecordTooLarge), and its file keeps its earlier content.

#include "Filesystem.h"
#include "Json.h"
#include "qorcoreplatform/TPath.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/TString.h"

#include <cstdint>
#include <memory>

namespace QorErrorReporting {

class JsonFileSerializedObject {
public:
    // A record or manifest above this size is not read: records are a few KiB, and
    // parsing costs many times a text's size in memory. A kind of record that lists
    // without bound (a package's state file) allows more: Load reads T::kMaxRecordBytes.
    static constexpr std::uint64_t kMaxRecordBytes = std::uint64_t(4) << 20;

    // A file refused for its size (unread) or for nesting deeper than Json::Parse reads.
    class RecordTooLarge : public QorvaneException {
    public:
        using QorvaneException::QorvaneException;
    };

    // A record file that is there but could not be opened or read now (the system refused
    // or failed the read): nothing is known of its content, so nothing is set aside and
    // nothing may be concluded from it; a later read may succeed. A file that is gone
    // throws TPath::NotFoundOrUnmovable instead.
    class Unreadable : public TPath::Exception {
    public:
        using TPath::Exception::Exception;
    };

    // Whether a file of this kind that cannot be read is moved aside. Kinds that the
    // product may write (the crash manifest) say false.
    static constexpr bool kSetAsideWhenUnreadable = true;

    // The record's JSON form, members in the order of the file.
    virtual Json::Value ToJson() const = 0;
    // The most bytes a file of this kind of record may hold to be read back: what Load
    // reads for it (T::kMaxRecordBytes), and so what Save writes at most.
    virtual std::uint64_t MaxRecordBytes() const { return kMaxRecordBytes; }
    // Writes the record to its file; throws when the record has no file yet.
    virtual void Save();
    virtual ~JsonFileSerializedObject() = default;

    // Writes `record` to `path`, replacing the file's content (see above).
    static void Save(const TPath& path, const JsonFileSerializedObject& record);

    // Reads the file at `path` as a T (constructed from the parsed JSON value) bound
    // to that path. A file that is gone throws TPath::NotFoundOrUnmovable, one that cannot
    // be opened or read now Unreadable (what T's constructor throws of either for a file
    // the record refers to passes on as it is); a file above T::kMaxRecordBytes, or nested deeper than
    // Json::kMaxParseDepth, throws RecordTooLarge; text that
    // is no JSON throws "Failed to read following content as JSON: '...'"; what T's
    // constructor throws passes on. Every failure but the first sets an unreadable
    // file aside when T::kSetAsideWhenUnreadable.
    template <typename T>
    static std::shared_ptr<T> Load(const TPath& path);

    // The file's text parsed as JSON, nothing set aside: for a look at a record of at
    // most `maxBytes` before it is loaded. Throws as Load does for a file that cannot be
    // read as JSON.
    static Json::Value PeekJson(const TPath& path, std::uint64_t maxBytes = kMaxRecordBytes)
    {
        return ReadJson(path, false, maxBytes);
    }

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
    // The file's text parsed as JSON; a file above `maxBytes` or no JSON is set aside
    // (when `setAside`), then thrown.
    static Json::Value ReadJson(const TPath& path, bool setAside, std::uint64_t maxBytes);
    // Moves an unreadable record out of the way, keeping its bytes; logs the outcome.
    static void SetAside(const TPath& path);

    TPath m_filePath;
};

template <typename T>
std::shared_ptr<T> JsonFileSerializedObject::Load(const TPath& path)
{
    constexpr bool setAside = T::kSetAsideWhenUnreadable;
    const Json::Value value = ReadJson(path, setAside, T::kMaxRecordBytes);
    std::shared_ptr<T> record;
    try {
        record = std::make_shared<T>(value);
    } catch (const TPath::Exception&) {
        throw; // a file the record refers to, not the record itself
    } catch (const Json::TypeError&) {
        if (setAside)
            SetAside(path);
        throw;
    } catch (const QorvaneException&) {
        if (setAside)
            SetAside(path);
        throw;
    }
    record->SetFilePath(path);
    return record;
}

} // namespace QorErrorReporting
