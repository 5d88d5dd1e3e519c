/*
 * Pins down the JSON form of an upload result: the exact text written, what reading tolerates and
 * what makes it throw. Read parses a literal and builds a record from the resulting object, and
 * the getters are then checked. Because the written text is compared in full, a change to key
 * spelling, member order or time format fails even if writing and reading still agree.
 */
#include "UploadResult.h"
#include "testsupport/CapturedOutput.h"

#include <gtest/gtest.h>

using namespace QorErrorReporting;

namespace {

UploadResult Read(const std::string& json)
{
    return UploadResult(Json::GetObject(Json::Parse(json)));
}

} // namespace

TEST(UploadResultRecord, WritesThreeMembersAndReadsThemBack)
{
    // Small fields show the zero padding: 7, 5, 9 and 42 ms must come out as 07:05:09.042.
    const DateTime when = DateTime::FromFields(2024, 2, 29, 7, 5, 9, 42, false);
    const UploadResult result(when, UploadResultCode::ClientError, u"Zip failed: \"disk\" é");
    const std::string json = Json::Write(Json::Value(result.ToJsonObject()));
    EXPECT_EQ(json, R"({"timestamp":"2024-02-29T07:05:09.042","upload-result-code":"ClientError","upload-message":"Zip failed: \"disk\" é"})");

    const UploadResult back = Read(json);
    EXPECT_EQ(back.GetTimestamp(), when);
    EXPECT_EQ(back.GetResultCode(), UploadResultCode::ClientError);
    EXPECT_EQ(back.GetMessage(), result.GetMessage());
}

TEST(UploadResultRecord, ReadingIgnoresLetterCaseAndUnknownTextsAndRejectsOtherTypes)
{
    const UploadResult shouted = Read(R"({"TimeStamp":"2024-05-01T10:00:00.000","Upload-Result-Code":"networkerror","UPLOAD-MESSAGE":"m","note":"x"})");
    EXPECT_EQ(shouted.GetTimestamp(), DateTime::FromFields(2024, 5, 1, 10, 0, 0, 0, false));
    EXPECT_EQ(shouted.GetResultCode(), UploadResultCode::NetworkError);
    EXPECT_EQ(shouted.GetMessage().toStdString(), "m");

    // No code, an unknown code: Unknown. No timestamp: an invalid one, without a word.
    std::optional<UploadResult> bare;
    EXPECT_EQ(qortest::StdoutOf([&] { bare = Read(R"({"upload-message":"only"})"); }), "");
    EXPECT_EQ(bare->GetResultCode(), UploadResultCode::Unknown);
    EXPECT_FALSE(bare->GetTimestamp().IsValid());
    EXPECT_EQ(Read(R"({"upload-result-code":"Retried"})").GetResultCode(), UploadResultCode::Unknown);
    // A later member of the same key wins.
    EXPECT_EQ(Read(R"({"upload-result-code":"Success","Upload-Result-Code":"ClientError"})").GetResultCode(),
              UploadResultCode::ClientError);

    std::optional<UploadResult> badTime;
    // An unreadable timestamp is reported on stdout but does not stop the read, so the code after
    // it still arrives.
    EXPECT_EQ(qortest::StdoutOf([&] { badTime = Read(R"({"timestamp":"yesterday","upload-result-code":"Success"})"); }),
              "Could not parse timestamp\n");
    EXPECT_FALSE(badTime->GetTimestamp().IsValid());
    EXPECT_EQ(badTime->GetResultCode(), UploadResultCode::Success);

    // The type rule covers unknown keys too: attempt throws for its number, while the string note
    // above is ignored. A null timestamp also throws; it does not count as absent.
    for (const char* json : {R"({"upload-message":"m","attempt":2})", R"({"timestamp":null})", R"({"upload-result-code":["Success"]})"})
        EXPECT_THROW(Read(json), Json::TypeError) << json;
}

TEST(UploadResultRecord, CodeNames)
{
    EXPECT_EQ(UploadResult::ConvertUploadResultCodeToString(UploadResultCode::Success).toStdString(), "Success");
    EXPECT_EQ(UploadResult::ConvertUploadResultCodeToString(UploadResultCode(7)).toStdString(), "Unknown");
    EXPECT_EQ(UploadResult::ConvertStringToUploadResultCode(u"CLIENTERROR"), UploadResultCode::ClientError);
}
