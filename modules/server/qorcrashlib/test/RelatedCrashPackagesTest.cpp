/*
 * Fills RelatedCrashPackages with crashes at chosen times and checks the JSON that ToJson returns
 * together with what it prints. The helpers build a list for one process name and pid, pull the
 * time deltas out of the JSON and form the expected warning. Standard output is captured around
 * ToJson because the limit warning appears there. The tests cover order, limit, empty list and
 * refused entries.
 */
#include "RelatedCrashPackages.h"

#include "qorsys/QorvaneException.h"
#include "testsupport/CapturedOutput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace QorErrorReporting;

namespace {

const char* const kLimitWarning =
    "Number of related packages exceeds the max count %1. Limiting the related packages captured in the manifest";

std::string Warning(unsigned max)
{
    // The text must contain %1, since std::string::replace throws when find returns npos. For a
    // maximum of 20 the two characters become "20".
    std::string text = kLimitWarning;
    return text.replace(text.find("%1"), 2, std::to_string(max));
}

// The deltas of the written entries, in written order.
std::vector<long long> Deltas(const Json::Object& json)
{
    std::vector<long long> deltas;
    for (const Json::Value& entry : json.at("packages-with-same-process-name-and-pid"))
        deltas.push_back(entry.at("time-delta-in-seconds").get<long long>());
    return deltas;
}

RelatedCrashPackages WithCrashesAt(const std::vector<std::int64_t>& timestamps, std::int64_t own = 1000)
{
    // The timestamp doubles as correlation id and as the end of the package name, which keeps
    // entries distinct. The own time of 1000 is what the deltas are measured from.
    RelatedCrashPackages related(u"worker", 4242, own);
    for (std::int64_t t : timestamps)
        related.Add(TString(u"worker.4242.") + TString::number(t), u"minidump", u"worker", 4242, t,
                    TString::number(t));
    return related;
}

} // namespace

TEST(RelatedCrashPackages, WritesEntriesNearestFirstWithSignedDeltasAndExactKeys)
{
    RelatedCrashPackages related(u"worker", 4242, 1000);
    // Added in time order, the deltas are 940 - 1000 = -60, then 10 and 300. By distance the
    // written order is 10, -60, 300, so c comes before b while b keeps its sign.
    related.Add(u"worker.4242.b", u"minidump", u"worker", 4242, 940, u"cid-b");
    related.Add(u"worker.4242.c", u"gdb-stacks", u"worker", 4242, 1010, u"cid-c");
    related.Add(u"worker.4242.d", u"java-error", u"worker", 4242, 1300, u"cid-d");

    Json::Object json;
    EXPECT_EQ(qortest::StdoutOf([&] { json = related.ToJson(); }), "");
    EXPECT_EQ(Json::Write(Json::Value(json)),
              R"({"packages-with-same-process-name-and-pid":[)"
              R"({"package-name":"worker.4242.c","package-type":"gdb-stacks","crash-correlation-id":"cid-c","time-delta-in-seconds":10},)"
              R"({"package-name":"worker.4242.b","package-type":"minidump","crash-correlation-id":"cid-b","time-delta-in-seconds":-60},)"
              R"({"package-name":"worker.4242.d","package-type":"java-error","crash-correlation-id":"cid-d","time-delta-in-seconds":300}]})");
}

TEST(RelatedCrashPackages, KeepsTheNearestUpToTheMaximumAndWarnsOnlyWhenEntriesAreLeftOut)
{
    std::vector<std::int64_t> times;
    // Odd steps lie after the own crash and even ones before it: 1007, 986, 1021, 972 and so on up
    // to 1175. The distances 7, 14, 21 up to 175 are all different, so no ties arise.
    for (int i = 1; i <= 25; ++i)
        times.push_back(1000 + (i % 2 ? i : -i) * 7);
    std::vector<long long> deltas;
    EXPECT_EQ(qortest::StdoutOf([&] { deltas = Deltas(WithCrashesAt(times).ToJson()); }), Warning(20) + "\n");
    ASSERT_EQ(deltas.size(), 20u);
    // Entry i must lie 7 * (i + 1) seconds away, which ends at 140. The five crashes at distances
    // 147 to 175 are the ones left out.
    for (std::size_t i = 0; i < deltas.size(); ++i)
        EXPECT_EQ(std::llabs(deltas[i]), 7 * long(i + 1)) << i;

    // Exactly 20 crashes fit the default maximum, so the boundary itself gives no warning.
    times.resize(20);
    EXPECT_EQ(qortest::StdoutOf([&] { deltas = Deltas(WithCrashesAt(times).ToJson()); }), "");
    EXPECT_EQ(deltas.size(), 20u);

    // A maximum of zero is a real limit and not "unlimited": the single crash is dropped and the
    // warning names 0.
    RelatedCrashPackages none = WithCrashesAt({1001});
    none.SetMaxRelatedPackages(0);
    EXPECT_EQ(qortest::StdoutOf([&] { deltas = Deltas(none.ToJson()); }), Warning(0) + "\n");
    EXPECT_TRUE(deltas.empty());
}

TEST(RelatedCrashPackages, AnEmptyListWritesItsKeyWithAnEmptyArray)
{
    EXPECT_EQ(Json::Write(Json::Value(RelatedCrashPackages(u"worker", 1, 0).ToJson())),
              R"({"packages-with-same-process-name-and-pid":[]})");
}

TEST(RelatedCrashPackages, RefusesACrashOfAnotherProcessNameOrPid)
{
    RelatedCrashPackages related(u"worker", 4242, 1000);
    // Each pair differs in one field only. The first shows that the name comparison is
    // case-sensitive, the second that a matching name does not make up for another pid.
    for (const auto& [name, pid] : {std::pair<TString, std::uint64_t>{u"Worker", 4242}, {u"worker", 4243}}) {
        try {
            related.Add(u"other", u"minidump", name, pid, 1000, u"cid");
            ADD_FAILURE() << "no exception";
        } catch (const LogicException& e) {
            EXPECT_EQ(e.GetConcatenatedMessages().toStdString(),
                      "Attempting to add a related crash that does not have the same process name and pid.");
        }
    }
    // A refused crash must leave the list as it was.
    EXPECT_TRUE(Deltas(related.ToJson()).empty());
}
