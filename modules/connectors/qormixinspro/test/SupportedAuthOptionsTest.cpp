#include "ExpectedAuthOptions.h"
#include "RecordingProvider.h"
#include "qorconnectorsbase/ConnectionConfigCommon.h"
#include "qorcore/RemoteFeatureFlags.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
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

const AuthTable& TableNamed(const std::string& delegateClass)
{
    for (const AuthTable& t : expected::AuthTables()) {
        if (t.delegateClass == delegateClass)
            return t;
    }
    throw std::logic_error("no table " + delegateClass);
}

// Runs `fn` on a thread of its own and says whether it finished within `bound`; the
// thread is detached either way, so a hang cannot hold the check up.
bool FinishesWithin(std::function<void()> fn, std::chrono::milliseconds bound)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([fn = std::move(fn), done] {
        fn();
        done->set_value();
    }).detach();
    return finished.wait_for(bound) == std::future_status::ready;
}

// Runs in a process of its own. The viewer rule hangs while SQLServer's table is built
// (its option 3, "sspi"); meanwhile a table built before is read and another computed
// table is built. Returns the number of failures, each reported on stderr.
int CheckBuildersHoldNobodyUp()
{
    std::mutex mutex;
    std::condition_variable changed;
    bool hanging = false, released = false;
    ConnectionConfigCommon::SetViewerCredentialsRule([&](AuthenticationEnums::AuthOption option) {
        if (int(option) == 3) {
            std::unique_lock lock(mutex);
            hanging = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
        }
        return true;
    });
    int failures = 0;
    const AuthOptionMap* oracle = &TableOf(TableNamed("OracleProviderDelegate")); // built before
    std::thread builder([] { TableOf(TableNamed("SQLServerProviderDelegate")); });
    {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return hanging; })) {
            std::cerr << "the SQLServer builder never asked the viewer rule\n";
            ++failures;
        }
    }
    if (!FinishesWithin([oracle] {
            if (&TableOf(TableNamed("OracleProviderDelegate")) != oracle)
                std::cerr << "Oracle's table changed\n";
        }, std::chrono::seconds(2))) {
        std::cerr << "reading a built table waited for another table's builder\n";
        ++failures;
    }
    if (!FinishesWithin([] { TableOf(TableNamed("SybaseIQProviderDelegate")); }, std::chrono::seconds(2))) {
        std::cerr << "a builder waited for another table's builder\n";
        ++failures;
    }
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    builder.join();
    const Entries sqlServer = EntriesOf(TableOf(TableNamed("SQLServerProviderDelegate")));
    if (sqlServer != Entries{{1, "sqlserver"}, {3, "sspi"}}) {
        std::cerr << "SQLServer: got " << Text(sqlServer) << "\n";
        ++failures;
    }
    std::cerr.flush();
    return failures;
}

} // namespace

TEST(SupportedAuthOptions, BuildersHoldNeitherReadersNorOtherBuildersUp)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit: a thread left hanging by a failure must not hold the exit up.
    EXPECT_EXIT(std::_Exit(CheckBuildersHoldNobodyUp() == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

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
