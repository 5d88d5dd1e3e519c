#include "ExpectedAuthOptions.h"
#include "RecordingProvider.h"
#include "qorconnectorsbase/ConnectionConfigCommon.h"
#include "qorcore/RemoteFeatureFlags.h"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

using expected::AuthTable;
using expected::Entries;

namespace {

Entries EntriesOf(const AuthOptionMap& m)
{
    Entries e;
    for (const auto& [option, text] : m)
        e.emplace_back(int(option), text.toStdString());
    return e;
}

std::string Text(const Entries& e)
{
    std::string s;
    for (const auto& [option, text] : e)
        s += std::to_string(option) + ":" + text + " ";
    return s;
}

void SetEnvironment(bool viewerAdmitted, bool oauthFlagsOn)
{
    ConnectionConfigCommon::SetViewerCredentialsRule([viewerAdmitted](auto) { return viewerAdmitted; });
    for (const AuthTable& t : expected::AuthTables()) {
        if (t.oauthFlag)
            RemoteFeatureFlags::Set(t.oauthFlag, oauthFlagsOn);
    }
}

const AuthOptionMap& TableOf(const AuthTable& t)
{
    return t.make(makeRefCnt<qortest::RecordingProvider>("wrapped"))->GetSupportedAuthOptions();
}

// Runs in a process of its own, because every table is built once per process. The
// first calls come from several threads at once; then the rule and the flags are
// turned around, and new delegates of every class must still answer the very tables
// built first. Returns the number of mismatches, each reported on stderr.
int CheckTablesBuiltOnce(bool viewerAdmitted, bool oauthFlagsOn)
{
    SetEnvironment(viewerAdmitted, oauthFlagsOn);
    const auto& tables = expected::AuthTables();
    std::vector<std::vector<const AuthOptionMap*>> seen(4, std::vector<const AuthOptionMap*>(tables.size()));
    std::vector<std::thread> threads;
    for (auto& mine : seen) {
        threads.emplace_back([&mine, &tables] {
            for (size_t i = 0; i < tables.size(); ++i)
                mine[i] = &TableOf(tables[i]);
        });
    }
    for (std::thread& t : threads)
        t.join();

    SetEnvironment(!viewerAdmitted, !oauthFlagsOn);
    int mismatches = 0;
    for (size_t i = 0; i < tables.size(); ++i) {
        const AuthTable& t = tables[i];
        const Entries want = expected::ExpectedEntries(t, viewerAdmitted, oauthFlagsOn);
        const AuthOptionMap& later = TableOf(t);
        if (EntriesOf(later) != want) {
            std::cerr << t.delegateClass << ": got " << Text(EntriesOf(later)) << "want " << Text(want) << "\n";
            ++mismatches;
        }
        for (const auto& mine : seen) {
            if (mine[i] != &later) {
                std::cerr << t.delegateClass << ": another table object than at the first call\n";
                ++mismatches;
                break;
            }
        }
    }
    return mismatches;
}

} // namespace

TEST(SupportedAuthOptions, EachTableAsBuiltAtTheFirstCall)
{
    ASSERT_EQ(expected::AuthTables().size(), 19u);
    // Each environment runs in a freshly started process: a forked one would inherit
    // tables that other tests of this program already built.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Environment {
        bool viewerAdmitted;
        bool oauthFlagsOn;
    };
    for (const Environment env : {Environment{true, false}, Environment{false, false}, Environment{true, true},
                                  Environment{false, true}}) {
        SCOPED_TRACE(std::string("viewer rule ") + (env.viewerAdmitted ? "admits" : "refuses") + ", OAuth flags " +
                     (env.oauthFlagsOn ? "on" : "off"));
        EXPECT_EXIT(std::exit(CheckTablesBuiltOnce(env.viewerAdmitted, env.oauthFlagsOn) == 0 ? 0 : 1),
                    ::testing::ExitedWithCode(0), "");
    }
}
