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
