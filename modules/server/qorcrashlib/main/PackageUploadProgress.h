#pragma once
// The record that makes a multipart upload resumable: the file being uploaded, its
// size, the part size, the upload identifier the collection service gave, and the tag
// of every part already uploaded. Every change is saved to the record's file at once.
//
// JSON: {"upload-package-file":...,"upload-id":...,"upload-file-size":N,
// "max-part-size":N,"part-count":N,"parts-completed":[{"part-number":N,"part-tag":...}],
// "progress-of-attempt":...}; the last only once an attempt recorded progress.

#include "JsonFileSerializedObject.h"
#include "qorcoreplatform/TPath.h"
#include "qorsys/TString.h"

#include <cstdint>
#include <map>
#include <memory>

namespace QorErrorReporting {

class PackageUploadProgress : public JsonFileSerializedObject {
public:
    // The most parts of one upload (what object stores take), which keeps the record well
    // within what is read back.
    static constexpr int kMaxParts = 10000;

    // No upload identifier and no part yet. A part size of 0 for a non-empty file throws
    // QorvaneException; one that would cut the file into more than kMaxParts parts is
    // raised to the least that does not (the record keeps the part size it uses).
    PackageUploadProgress(const TPath& uploadFile, std::uint64_t fileSize, std::uint64_t maxPartSize);
    // Members are matched ignoring case; unknown integer, text and array members are
    // logged and skipped. Sizes and counts may be written as decimal text. A value
    // that is not an object, a parts entry that is not an object, or a size that
    // cannot describe parts throws Json::TypeError.
    explicit PackageUploadProgress(const Json::Value& json);

    Json::Value ToJson() const override;

    // Stores the part's tag unless the part is already recorded (the first tag
    // stays), then saves in either case.
    void AddPart(int partNumber, const TString& tag);
    // Replaces the upload identifier, then saves.
    void SetUploadId(const TString& uploadId);
    // The attempt that last recorded progress here (a part's tag, or the completion about to
    // be posted): its id (UploadAttempts). Kept in memory; written with the next save.
    void SetProgressOf(const TString& attempt) { m_progressOf = attempt; }
    TString GetProgressOf() const { return m_progressOf; }

    TString GetUploadId() const { return m_uploadId; }
    TPath GetPackagePath() const { return m_uploadFile; }
    std::uint64_t GetPackageFileSize() const { return m_fileSize; }
    std::uint64_t GetPartSize() const { return m_maxPartSize; }
    // The file size divided by the part size, rounded up; always computed, never stored.
    int GetPartCount() const;
    // The record's own map, not a copy: parts added later are seen through it.
    std::shared_ptr<std::map<unsigned long, TString>> GetPartNumToTagMap() const { return m_completedParts; }
    // Whether every part from 1 to the part count has its tag: only the completion is left,
    // which needs none of the upload file's bytes.
    bool HasEveryPart() const;

private:
    // Reads one entry of "parts-completed"; entries without a number or a tag are dropped.
    void AddPartFromJsonToMap(const Json::Value& entry);

    TPath m_uploadFile;
    TString m_uploadId;
    std::uint64_t m_fileSize = 0;
    std::uint64_t m_maxPartSize = 0;
    TString m_progressOf;
    std::shared_ptr<std::map<unsigned long, TString>> m_completedParts = std::make_shared<std::map<unsigned long, TString>>();
};

} // namespace QorErrorReporting
