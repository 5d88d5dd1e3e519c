// The JSON reading of records and manifests: every member stays, in file order, so
// that each reader's own rule decides between two members of one name.

#include "CrashManifest.h"
#include "Json.h"
#include "PackageUploadProgress.h"
#include "UploadTestSupport.h"

#include <gtest/gtest.h>

using namespace QorErrorReporting;

TEST(Json, AMemberNamedTwiceStaysTwiceInFileOrder)
{
    const std::string text = R"({"b":1,"a":{"x":1,"x":[2]},"b":"two"})";
    const Json::Value value = Json::Parse(text);
    std::vector<std::string> names;
    for (const auto& [name, member] : Json::GetObject(value))
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(Json::Write(value), text) << "written back as read";
    EXPECT_THROW(Json::Parse(R"({"a":1,)"), std::exception);
    EXPECT_THROW(Json::Parse("[1] 2"), std::exception);
}

// Where a reader keeps the first of a kind, an exact duplicate is no different from one
// in other letters.
TEST(Json, TheFirstOfTwoExactDuplicatesWinsWhereTheReaderSaysSo)
{
    const qortest::UploadTestPackage package(Json::Parse(
        R"({"package-name":"p","package-data-files":{"manifest-file":"/m1","manifest-file":"/m2"}})"));
    EXPECT_EQ(package.GetDataFilePath(PackageDataFile::ManifestFile).ToUtf8(), "/m1");

    const CrashManifest manifest(Json::Parse(R"({"pid":4242,"executable":"first","pid":7,"executable":"second"})"));
    EXPECT_EQ(manifest.GetValueAsLong(CrashManifest::Param::Pid), 4242);
    EXPECT_EQ(manifest.GetValueAsString(CrashManifest::Param::Executable).toStdString(), "first");

    const PackageUploadProgress progress(Json::Parse(
        R"({"upload-file-size":8,"max-part-size":4,"part-count":2,)"
        R"("parts-completed":[{"part-number":1,"part-tag":"first"}],)"
        R"("parts-completed":[{"part-number":1,"part-tag":"second"},{"part-number":2,"part-tag":"t2"}]})"));
    EXPECT_EQ(progress.GetPartNumToTagMap()->at(1).toStdString(), "first");
    EXPECT_EQ(progress.GetPartNumToTagMap()->at(2).toStdString(), "t2");
}

// A name whose bytes are no UTF-8 is stored so that it reads back byte for byte: each such
// byte as the escape of a lone surrogate ("\udce9"), which leaves the file valid UTF-8 JSON.
// Records written before, whatever characters they hold, read as they always did.
TEST(Json, ANameOfAnyBytesIsStoredAsValidJsonAndReadBackExactly)
{
    for (const std::string bytes : {"/dumps/w\xe9rker.4242.dmp", "\xef\xbb\xbf\xef\xbb\xbf", "\xff\xfe\xed\xa0\x80"}) {
        const TString name = TString::fromStdString(bytes);
        const std::string text = Json::Write(Json::Value::object({{"filename", name.toStdString()}}));
        EXPECT_EQ(QString::fromUtf8(text.data(), qsizetype(text.size())).toUtf8().toStdString(), text)
            << "valid UTF-8";
        const Json::Value back = Json::Parse(text);
        EXPECT_EQ(TString::fromStdString(Json::GetString(back["filename"])), name) << text;
        EXPECT_EQ(Json::Write(back), text);
    }
    EXPECT_EQ(Json::Write(Json::Value(std::string("w\xe9r"))), "\"w\\udce9r\"");

    const std::pair<std::string, std::string> written[] = {
        {R"("\ud83d\udce9 \udce9")", "\xf0\x9f\x93\xa9 \xe9"},     // a pair, then a lone low surrogate
        {R"("\\udce9")", "\\udce9"},                                 // an escaped backslash, then text
        {"\"\xef\xb7\x90\xc3\xa9 \\ufdd0\"", "\xef\xb7\x90\xc3\xa9 \xef\xb7\x90"},  // U+FDD0 as written
        {R"("\uDCE9")", "\xe9"},                                      // upper-case hex
    };
    for (const auto& [text, bytes] : written)
        EXPECT_EQ(Json::GetString(Json::Parse(text)), bytes) << text;
    // A lone surrogate that stands for no byte is no JSON text the reporter reads.
    EXPECT_THROW(Json::Parse(R"("\udc41")"), std::exception);
}
