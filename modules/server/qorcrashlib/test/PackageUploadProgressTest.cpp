/*
 * Checks the saved progress record of a multi-part upload: its JSON form, its part arithmetic, how
 * tolerantly it reads and how it fails. The tests build a record directly or parse one from text,
 * then compare its getters, its JSON and the warnings it prints. A record given a file path
 * rewrites that file on each change shown here, so the path has to be set before the upload id or
 * a part.
 */
#include "PackageUploadProgress.h"
#include "RecordTestSupport.h"
#include "testsupport/CapturedOutput.h"

#include <gtest/gtest.h>

using namespace QorErrorReporting;

namespace {

class ProgressRecord : public qortest::RecordTest {
protected:
    // The record read from `json`, and what it logged while reading.
    static std::pair<std::shared_ptr<PackageUploadProgress>, std::string> ReadJson(const std::string& json)
    {
        // Declared outside the lambda because StdoutOf hands back only the captured text. An
        // exception from the constructor leaves through here, which the EXPECT_THROW checks on
        // ReadJson rely on.
        std::shared_ptr<PackageUploadProgress> record;
        const std::string log =
            qortest::StdoutOf([&] { record = std::make_shared<PackageUploadProgress>(Json::Parse(json)); });
        return {record, log};
    }
};

} // namespace

TEST_F(ProgressRecord, MatchesItsGoldenFileAndReadsBackAbove4GiB)
{
    PackageUploadProgress record(TPath(u"/data/é/worker.4242.enc"), 5000000000ull, 52428800);
    record.SetFilePath(PathOf("worker.4242.uploaded.parts"));
    record.SetUploadId(u"up-1");
    record.AddPart(3, u"etag-3");
    record.AddPart(1, u"\"etag-1\"");
    record.AddPart(3, u"replaced?"); // the first tag stays, and the file is saved all the same
    // No explicit save precedes this: the setters wrote the file. Part 3 was added before part 1,
    // but the map is ordered by part number.
    EXPECT_EQ(Read("worker.4242.uploaded.parts"), qortest::Golden("upload-progress.json"));

    std::shared_ptr<PackageUploadProgress> loaded;
    EXPECT_EQ(qortest::StdoutOf([&] {
                  loaded = JsonFileSerializedObject::Load<PackageUploadProgress>(PathOf("worker.4242.uploaded.parts"));
              }),
              "")
        << "a record as written reads without a warning";
    EXPECT_EQ(Json::Write(loaded->ToJson()), qortest::Golden("upload-progress.json"));
    // The size is above 4294967296, so a 32-bit field would lose its high bits.
    EXPECT_EQ(loaded->GetPackageFileSize(), 5000000000ull);
    // 95 parts of 52428800 bytes cover 4980736000 bytes, and the remaining 19264000 need a 96th.
    EXPECT_EQ(loaded->GetPartCount(), 96);
    EXPECT_EQ(loaded->GetPackagePath(), TPath(u"/data/é/worker.4242.enc"));

    // The map is the record's own: parts added later are seen through it.
    const auto parts = loaded->GetPartNumToTagMap();
    // This saves as well, so the loaded record must still have a file path; without one AddPart
    // throws.
    loaded->AddPart(2, u"etag-2");
    EXPECT_EQ(parts->size(), 3u);
}

TEST_F(ProgressRecord, PartCountIsTheCeilingOfSizeOverPartSize)
{
    const struct {
        std::uint64_t size, part;
        // An empty file has no parts even when the part size is 0. The last case needs integer
        // arithmetic: a double rounds 2^53 + 1 down to 2^53 and would give 1 instead of 2.
        int count;
    } cases[] = {{10, 4, 3}, {8, 4, 2}, {9, 4, 3}, {0, 4, 0}, {0, 0, 0}, {1, 52428800, 1}, {(1ull << 53) + 1, 1ull << 53, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(PackageUploadProgress(TPath(u"/f"), c.size, c.part).GetPartCount(), c.count) << c.size << "/" << c.part;

    // A layout without a count is refused rather than guessed; one of more parts than an
    // upload may have takes larger parts, so that its record is always read back.
    EXPECT_THROW(PackageUploadProgress(TPath(u"/f"), 10, 0), QorvaneException);
    for (const auto& [size, part] : {std::pair{1ull << 40, 1ull}, std::pair{10001ull * 4096, 4096ull}}) {
        const PackageUploadProgress progress(TPath(u"/f"), size, part);
        EXPECT_LE(progress.GetPartCount(), PackageUploadProgress::kMaxParts) << size;
        // Adding kMaxParts - 1 before dividing rounds up, giving the smallest part size that keeps
        // the count within the limit.
        EXPECT_EQ(progress.GetPartSize(), (size + PackageUploadProgress::kMaxParts - 1) / PackageUploadProgress::kMaxParts);
    }
    // The same impossible layout read from JSON surfaces as a type error, not as the constructor's
    // QorvaneException.
    EXPECT_THROW(ReadJson(R"({"upload-file-size":10,"max-part-size":0})"), Json::TypeError);
}

TEST_F(ProgressRecord, ReadingAcceptsCaseNumbersAsTextAndWarnsAboutTheUnknown)
{
    const auto [shouted, quiet] = ReadJson(R"({"UPLOAD-PACKAGE-FILE":"/f","Upload-Id":"u","UPLOAD-FILE-SIZE":"4294967306",)"
                                       R"("max-part-size":"4","part-count":"1073741827",)"
                                       R"("PARTS-COMPLETED":[{"PART-NUMBER":"2","Part-Tag":"t2"}]})");
    EXPECT_EQ(quiet, "");
    EXPECT_EQ(shouted->GetPackagePath(), TPath(u"/f"));
    EXPECT_EQ(shouted->GetUploadId().toStdString(), "u");
    EXPECT_EQ(shouted->GetPackageFileSize(), 4294967306ull);
    // 4294967306 / 4 is 1073741826.5, rounded up. It equals the stored count, hence no warning,
    // and reading keeps the stored part size where the constructor would have enlarged it.
    EXPECT_EQ(shouted->GetPartCount(), 1073741827);
    EXPECT_EQ(shouted->GetPartNumToTagMap()->at(2).toStdString(), "t2");

    // Unknown integer, text and array members are named; other types pass silently.
    const auto [record, log] = ReadJson(R"({"upload-id":null,"extra":1,"note":"n","list":[],"flag":true,"ratio":0.5,"obj":{},)"
                                    R"("upload-file-size":8,"max-part-size":4,"part-count":2,"parts-completed":[)"
                                    R"({"part-number":3},{"part-number":0,"part-tag":"zero"},{"part-number":4,"part-tag":"first"},)"
                                    R"({"part-number":4,"part-tag":"second"},{"part-number":5,"part-tag":"t","size":9,"ok":false}]})");
    EXPECT_TRUE(record->GetUploadId().isEmpty());
    // Part 3 has no tag and part 0 no valid number, so both are dropped without a warning; of the
    // two entries for part 4 the first wins, as with AddPart.
    EXPECT_EQ(*record->GetPartNumToTagMap(), (std::map<unsigned long, TString>{{4, u"first"}, {5, u"t"}}));
    EXPECT_EQ(log, "Ignoring unexpected parameter 'extra' in JSON string\n"
                   "Ignoring unexpected parameter 'note' in JSON string\n"
                   "Ignoring unexpected parameter 'list' in JSON string\n"
                   "Ignoring unexpected parameter 'size' in JSON string\n");

    // The part count is always computed; a stored one that differs is only reported.
    const auto [missing, missingLog] = ReadJson(R"({"upload-file-size":10,"max-part-size":4})");
    // An absent count is compared as 0, while 10 bytes in parts of 4 make 3.
    EXPECT_EQ(missingLog, "PartCount '0' in Json does not match calculated count '3' from file size and part size fields.  "
                          "Calculated field will be used.\n");
    EXPECT_EQ(Json::Write(missing->ToJson()),
              R"({"upload-package-file":"","upload-id":"","upload-file-size":10,"max-part-size":4,"part-count":3,"parts-completed":[]})");
    // With size 0 the computed count is 0 and matches the absent one, and the missing part size is
    // no error.
    EXPECT_EQ(ReadJson(R"({"upload-file-size":0})").second, "");

    // Text must be a whole number in range: a sign, trailing letters or a count too large for an
    // int is refused, not wrapped or cut.
    for (const char* json : {R"([])", R"({"parts-completed":[1]})", R"({"upload-file-size":"ten"})",
                             R"({"max-part-size":"-4"})", R"({"part-count":"3x"})", R"({"part-count":99999999999})"})
        EXPECT_THROW(ReadJson(json), Json::TypeError) << json;
}

TEST_F(ProgressRecord, ChangesWithoutAFileThrowAndStayInMemory)
{
    PackageUploadProgress record(TPath(u"/f"), 10, 4);
    EXPECT_EQ(qortest::ThrownQorvane([&] { record.SetUploadId(u"u"); }).second, 0x8F2348D8u);
    EXPECT_EQ(qortest::ThrownQorvane([&] { record.AddPart(1, u"t"); }).second, 0x8F2348D8u);
    // Both values are present although the calls threw: memory is changed before the save is
    // tried, so a caller that catches the error must not expect a rollback.
    EXPECT_EQ(record.GetUploadId().toStdString(), "u");
    EXPECT_EQ(record.GetPartNumToTagMap()->size(), 1u);
}
