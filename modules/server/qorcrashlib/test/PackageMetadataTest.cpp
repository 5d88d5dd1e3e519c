/*
 * Checks how the metadata records of crash packages and log packages are written to disk and read
 * again. In the first two tests a record is given a path, saved, compared byte for byte with a
 * golden file, then loaded and written once more, so a field lost in either direction shows up.
 * Further checks hand JSON text straight to the constructors, to fix which departures from the
 * written form are accepted and which throw. The last test covers the base record, which has no
 * JSON form of its own.
 */
#include "CrashPackageMetadata.h"
#include "LogPackageMetadata.h"
#include "RecordTestSupport.h"

#include <gtest/gtest.h>

using namespace QorErrorReporting;

namespace {

const TUUID kPodId(TString(u"1b4e28ba-2fa1-11d2-883f-0016d3cca427"));

class MetadataRecord : public qortest::RecordTest {};

// Gives the text a record would be written as without going through a file, so records built from
// JSON literals can be compared too.
std::string Written(const JsonFileSerializedObject& record)
{
    return Json::Write(record.ToJson());
}

} // namespace

TEST_F(MetadataRecord, CrashMetadataMatchesItsGoldenFileAndReadsBack)
{
    CrashPackageMetadata record(u"build-host", u"", u"qorprotosrv");
    record.SetFilePath(PathOf("worker.crash-package.pending.metadata"));
    record.Save();
    EXPECT_EQ(Read("worker.crash-package.pending.metadata"), qortest::Golden("crash-metadata.json"));
    const auto loaded = JsonFileSerializedObject::Load<CrashPackageMetadata>(PathOf("worker.crash-package.pending.metadata"));
    EXPECT_EQ(Written(*loaded), qortest::Golden("crash-metadata.json"));

    // Keys in other letter case are read; another type text is not written back; unknown keys are skipped.
    const CrashPackageMetadata read(Json::Parse(R"({"TYPE":"other","Data":{"Host":"h","DOMAIN":"d","process":"p","pid":"1"},"x":1})"));
    // The result carries the record's own type text although "other" was read, and both "pid"
    // inside data and "x" beside it are gone.
    EXPECT_EQ(Written(read), R"({"type":"cash-upload-metadata","data":{"host":"h","domain":"d","process":"p"}})");
    EXPECT_EQ(Written(CrashPackageMetadata(Json::Parse("{}"))), R"({"type":"cash-upload-metadata","data":{"host":"","domain":"","process":""}})");

    // In turn: an array as root, an array as data, a number as host, a number as type. A missing
    // member reads as empty, but one that is present with the wrong type throws.
    for (const char* json : {R"([])", R"({"data":[]})", R"({"data":{"host":5}})", R"({"type":1})"})
        EXPECT_THROW(CrashPackageMetadata(Json::Parse(json)), Json::TypeError) << json;
}

TEST_F(MetadataRecord, LogsMetadataMatchesItsGoldenFileAndReadsBack)
{
    // The leading zeros show that the case number stays text (as a number it would come back as
    // 123), and the ï takes a non-ASCII character through the file and back.
    LogPackageMetadata record(LogsType::HealthCheck, u"00123", u"anaïs@example.com", kPodId, u"corp.example");
    record.SetFilePath(PathOf("x.zipped-logs-package.metadata"));
    record.Save();
    EXPECT_EQ(Read("x.zipped-logs-package.metadata"), qortest::Golden("logs-metadata.json"));
    const auto loaded = JsonFileSerializedObject::Load<LogPackageMetadata>(PathOf("x.zipped-logs-package.metadata"));
    EXPECT_EQ(Written(*loaded), qortest::Golden("logs-metadata.json"));
    EXPECT_EQ(loaded->GetSupportCaseNumber().toStdString(), "00123");
    EXPECT_EQ(loaded->GetEmailAddress().toStdString(), "anaïs@example.com");

    // Logs types in other letter case; missing members read as empty, Application and the null pod id.
    const LogPackageMetadata shouted(Json::Parse(R"({"data":{"logstype":"DEPLOYMENTREVIEW","podid":"1B4E28BA2FA111D2883F0016D3CCA427"}})"));
    // The pod id was given in capitals without dashes; it is written in lower case with them.
    EXPECT_EQ(Written(shouted), R"({"type":"CustomerUploadDetails","data":{"LogsType":"DeploymentReview","SupportCaseNumber":"",)"
                                R"("EmailAddress":"","PodId":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","DomainName":""}})");
    EXPECT_EQ(Written(LogPackageMetadata(Json::Parse(R"({"type":"CustomerUploadDetails"})"))),
              R"({"type":"CustomerUploadDetails","data":{"LogsType":"Application","SupportCaseNumber":"",)"
              R"("EmailAddress":"","PodId":"00000000-0000-0000-0000-000000000000","DomainName":""}})");

    // "Crash" has the right JSON type, so the failure is the library's own error quoting the text,
    // not a Json::TypeError.
    EXPECT_EQ(qortest::ThrownQorvane([] { LogPackageMetadata(Json::Parse(R"({"data":{"LogsType":"Crash"}})")); }).first,
              "Unexpected logs type: Crash");
    EXPECT_THROW(LogPackageMetadata(Json::Parse(R"({"data":{"EmailAddress":["a"]}})")), Json::TypeError);

    // A logs type outside the five cannot be written, and leaves no file behind.
    LogPackageMetadata bad(LogsType(5), u"", u"", TUUID(), u"");
    bad.SetFilePath(PathOf("bad.metadata"));
    EXPECT_EQ(qortest::ThrownQorvane([&] { bad.Save(); }).first, "Unknown logs type");
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.metadata"));
}

TEST_F(MetadataRecord, TheBaseRecordIsJsonNull)
{
    // Even a type given in the JSON does not make the base record write anything.
    EXPECT_TRUE(PackageMetadata().ToJson().is_null());
    EXPECT_TRUE(PackageMetadata(Json::Parse(R"({"type":"x"})")).ToJson().is_null());
}
