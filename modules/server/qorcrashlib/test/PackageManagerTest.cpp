#include "PackageManager.h"

#include "CrashWorld.h"
#include "LeftoverFiles.h"
#include "LogsPackage.h"
#include "ZipCheckers.h"
#include "qorcore/PathUtils.h"
#include "qorcore/TLockFile.h"
#include "qorcoreplatform/TLog.h"
#include "testsupport/CapturedOutput.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>

using namespace QorErrorReporting;
using qortest::kCid1;
using qortest::kCid2;
using qortest::kCid3;

namespace {

class Manager : public qortest::CrashWorld {
protected:
    // Runs one scan as "send-crashes" does; returns the names of the packages to upload.
    std::vector<std::string> Scan(bool uploadFullDumps = false, std::string* log = nullptr)
    {
        std::vector<std::string> names;
        const std::string text = qortest::StdoutOf([&] {
            PackageManager manager({TPath(Dumps())}, TPath(Data()));
            manager.SetUploadFullDumps(uploadFullDumps);
            for (const auto& package : manager.GetPackagesPendingUpload())
                names.push_back(package->GetPackageName().toStdString());
        });
        if (log)
            *log = text;
        return names;
    }

    // A product crash "<process>.<pid>" in its own folder, dated `mtime`; returns its package name.
    std::string Crash(const std::string& cid, const std::string& process = "worker", int pid = 4242,
                      std::int64_t mtime = qortest::kT0)
    {
        Put(CrashFolder(cid) + "/" + process + "." + std::to_string(pid) + ".dmp", "MDMP", mtime);
        return process + "." + std::to_string(pid) + "." + cid;
    }

    // A crash of `process` (pid 4242) that an earlier run packaged: its name and its manifest.
    std::pair<std::string, std::string> EarlierCrash(const std::string& cid, const std::string& process = "worker")
    {
        const std::string name = Crash(cid, process);
        const CrashPackage package(TString::fromStdString(name), Set({CrashFolder(cid) + "/" + process + ".4242.dmp"}),
                                   false);
        return {name, package.GetCrashManifest()->GetFilePath().ToUtf8()};
    }

    // A state file of an earlier run, with `results` results and a metadata file.
    void State(const std::string& name, const std::string& status, int results, const std::string& manifest = {})
    {
        Json::Value results_ = Json::Value::array();
        for (int i = 0; i < results; ++i)
            results_.push_back({{"timestamp", "2024-04-30T10:00:00.000"},
                                {"upload-result-code", "NetworkError"},
                                {"upload-message", "connection reset"}});
        const std::string metadata = Put(Data() + "/" + name + ".crash-package.pending.metadata", "{}");
        Json::Value files = {{"package-metadata-file", metadata}};
        if (!manifest.empty())
            files["manifest-file"] = manifest;
        const Json::Value state = {{"package-name", name},
                                   {"package-type", "crash-package"},
                                   {"local-package-id", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
                                   {"remote-package-id", ""},
                                   {"package-data-files", files},
                                   {"upload-status", status},
                                   {"upload-results", results_}};
        Put(Data() + "/" + name + ".crash-package." + Word(status), Json::Write(state));
    }

    // A status as the state file's name writes it.
    static std::string Word(std::string status)
    {
        for (char& c : status)
            c = char(std::tolower(c));
        return status;
    }

    // The package's state files in the data directory, by their last name part.
    std::vector<std::string> StatesOf(const std::string& name) const
    {
        std::vector<std::string> states;
        for (const std::string& file : qortest::FileNames(Data()))
            if (file.rfind(name + ".crash-package.", 0) == 0 && file.find('.', name.size() + 15) == std::string::npos)
                states.push_back(file.substr(name.size() + 15));
        return states;
    }

    // The package of the one state file of `name`.
    std::shared_ptr<CrashPackage> Load(const std::string& name) const
    {
        const auto states = StatesOf(name);
        EXPECT_EQ(states.size(), 1u) << name;
        return JsonFileSerializedObject::Load<CrashPackage>(TPath(Data() + "/" + name + ".crash-package." + states.at(0)));
    }

    Json::Value StateJson(const std::string& name, const std::string& word) const
    {
        return Json::Parse(qortest::ReadFile(Data() + "/" + name + ".crash-package." + word));
    }

    // Every file below the dump and data directories with its bytes.
    std::map<std::string, std::string> Snapshot() const
    {
        std::map<std::string, std::string> files;
        for (const std::string& dir : {Dumps(), Data()})
            for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
                if (entry.is_regular_file())
                    files[entry.path().string()] = qortest::ReadFile(entry.path().string());
        return files;
    }
};

} // namespace

TEST_F(Manager, EmptyDirectoriesGiveNothingAndWriteNothing)
{
    std::string log;
    EXPECT_TRUE(Scan(false, &log).empty());
    EXPECT_EQ(qortest::FileNames(Data()), std::vector<std::string>{});
    EXPECT_NE(log.find("Checking for completed dumps to delete..."), std::string::npos);
    EXPECT_EQ(log.find("Checking previous run state"), std::string::npos);
}

TEST_F(Manager, SettlesThePreviousRunsPackagesByStatusAndResultCount)
{
    UseConfig({{"servercrashupload.delete_completed_dumps", "false"}});
    const struct {
        const char* status;
        int results;
        const char* after;
        int resultsAfter;
        bool returned;
        bool metadataKept;
    } table[] = {
        {"Pending", 0, "pending", 0, true, true},        {"Pending", 5, "pending", 5, true, true},
        {"Started", 2, "pendingretry", 3, true, true},   {"Started", 3, "failed", 4, false, false},
        {"PendingRetry", 2, "pendingretry", 2, true, true}, {"PendingRetry", 3, "failed", 4, false, false},
        {"Complete", 1, "complete", 1, false, true},     {"Failed", 4, "failed", 4, false, true},
    };
    // One crash per row, each with the manifest the earlier run left.
    std::vector<std::string> names;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const auto [name, manifest] = EarlierCrash(std::string(31, 'a') + std::to_string(i), "p" + std::to_string(i));
        names.push_back(name);
        State(name, table[i].status, table[i].results, manifest);
        if (table[i].returned)
            expected.push_back(names[i]);
    }
    std::sort(expected.begin(), expected.end());

    std::string log;
    EXPECT_EQ(Scan(false, &log), expected);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& row = table[i];
        SCOPED_TRACE(std::string(row.status) + " with " + std::to_string(row.results));
        EXPECT_EQ(StatesOf(names[i]), std::vector<std::string>{row.after});
        const Json::Value state = StateJson(names[i], row.after);
        EXPECT_EQ(state["upload-results"].size(), std::size_t(row.resultsAfter));
        if (row.resultsAfter > row.results) {
            EXPECT_EQ(state["upload-results"].back()["upload-message"],
                      std::string(row.after) == "failed" ? "Failed to upload package after 3 attempts."
                                                         : "Client failed to try upload package in previous run.");
        }
        EXPECT_EQ(std::filesystem::exists(Data() + "/" + names[i] + ".crash-package.pending.metadata"), row.metadataKept);
    }
    EXPECT_NE(log.find("Checking previous run state: Found '2' package(s) that the crash reporter failed to attempt to "
                       "upload in its previous run."),
              std::string::npos);
    EXPECT_NE(log.find("Checking previous run state: Found 2 package(s) that failed to be uploaded after '3' attempts, "
                       "and will be marked as failed and no longer retried: " +
                       names[3] + "; " + names[5] + "; "),
              std::string::npos)
        << log;
}

// A package is given up only once its last attempt went on with a fresh upload: a resumed one
// may fail for what happened to it since (its store aborted it). Then its upload is forgotten and
// the next attempt starts a new one. A result of an earlier version does not tell, nor does the
// attempt of a stopped run: they are taken to have resumed the upload their package still names.
TEST_F(Manager, AnUploadResumedFromAnEarlierRunGivesNoPackageUp)
{
    UseConfig({{"servercrashupload.delete_completed_dumps", "false"}});
    const struct {
        const char* status;
        const char* lastKind; // of the last of three results; "" for none
        bool upload;          // a progress record that holds an upload id
        const char* after;
    } table[] = {
        {"PendingRetry", "resumed", true, "pendingretry"}, {"PendingRetry", "fresh", true, "failed"},
        {"PendingRetry", "", true, "pendingretry"},        {"PendingRetry", "", false, "failed"},
        {"Started", "fresh", true, "pendingretry"},        {"Started", "resumed", false, "failed"},
    };
    std::vector<std::string> names;
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const auto& row = table[i];
        const auto [name, manifest] = EarlierCrash(std::string(31, 'd') + std::to_string(i), "p" + std::to_string(i));
        names.push_back(name);
        Json::Value results = Json::Value::array();
        for (int n = 0; n < 3; ++n) {
            Json::Value result = {{"timestamp", "2024-04-30T10:00:00.000"},
                                  {"upload-result-code", "ClientError"},
                                  {"upload-message", "refused"}};
            if (*row.lastKind)
                result["upload-kind"] = row.lastKind;
            results.push_back(result);
        }
        Json::Value files = {{"manifest-file", manifest}};
        if (row.upload) {
            const std::string record = Data() + "/" + name + ".uploaded.parts";
            const std::string upload = Put(Data() + "/" + name + ".package.zip.enc", std::string(10, 'x'));
            Put(record, Json::Write(Json::Value{{"upload-package-file", upload},
                                                {"upload-id", "u" + std::to_string(i)},
                                                {"upload-file-size", 10},
                                                {"max-part-size", 4},
                                                {"part-count", 3},
                                                {"parts-completed", Json::Value::array()}}));
            files["parts-uploaded-file"] = record;
        }
        const Json::Value state = {{"package-name", name},
                                   {"package-type", "crash-package"},
                                   {"local-package-id", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
                                   {"remote-package-id", "crash-1"},
                                   {"package-data-files", files},
                                   {"upload-status", row.status},
                                   {"upload-results", results}};
        Put(Data() + "/" + name + ".crash-package." + Word(row.status), Json::Write(state));
    }
    std::string log;
    Scan(false, &log);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& row = table[i];
        SCOPED_TRACE(std::string(row.status) + ", last result " + row.lastKind);
        EXPECT_EQ(StatesOf(names[i]), std::vector<std::string>{row.after});
        if (std::string(row.after) == "pendingretry") {
            const Json::Value state = StateJson(names[i], row.after);
            EXPECT_FALSE(state["package-data-files"].contains("parts-uploaded-file")) << "the next attempt is fresh";
            EXPECT_FALSE(std::filesystem::exists(Data() + "/" + names[i] + ".uploaded.parts"));
            EXPECT_NE(log.find("Package '" + names[i] + "' no longer uses its parts-uploaded-file file"),
                      std::string::npos)
                << log;
        }
    }
}

// A run stopped while a package was Started (killed while it sent it) costs that package one
// attempt at most, and none when the stopped attempt recorded progress on its upload (a part's
// tag saved, the completion about to be posted): its progress record names the attempt. Nor
// does it cost one before the attempt recorded an answer of the service (a run killed after the
// package was marked Started and before its first request's reply may never have reached the
// service), nor when that cannot be told this run. A state file of an earlier version, which
// does not name its attempt, costs one as it always did. Before, every stopped run cost one:
// four runs killed in a row, each after a part more, gave the package up.
TEST_F(Manager, AStoppedRunCostsAnAttemptOnlyWhenTheServiceAnsweredAndNoProgressWasMade)
{
    UseConfig({{"servercrashupload.delete_completed_dumps", "false"}});
    const struct {
        const char* attempt;    // the id of the state file's attempt; "" for none
        bool answered;          // the attempt record's mark of an answer of the service
        const char* progressOf; // of the progress record; nullptr for no record
        int results;
        const char* after;
        int resultsAfter;
    } table[] = {
        {"a1", true, "a1", 2, "pendingretry", 2}, // a part's tag saved, or the completion posted
        {"a2", true, "a0", 2, "pendingretry", 3}, // progress of an earlier attempt only
        {"a3", true, "", 2, "pendingretry", 3},   // no progress recorded
        {"a4", true, nullptr, 2, "pendingretry", 3},
        {"", false, "a5", 2, "pendingretry", 3},   // an earlier version's attempt
        {"a6", true, "a6", 3, "pendingretry", 3}, // not given up either: it resumed an upload (below)
        {"a7", false, nullptr, 2, "pendingretry", 2}, // stopped before any reply
        {"a8", false, "a0", 2, "pendingretry", 2},
    };
    std::vector<std::string> names;
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const auto& row = table[i];
        const auto [name, manifest] = EarlierCrash(std::string(31, 'e') + std::to_string(i), "p" + std::to_string(i));
        names.push_back(name);
        State(name, "Started", row.results, manifest);
        Json::Value state = StateJson(name, "started");
        if (*row.attempt)
            state["attempt"] = {{"id", row.attempt}, {"upload", row.results < 3 ? "fresh" : "resumed"}};
        if (row.answered)
            state["attempt"]["answered"] = true;
        if (row.progressOf) {
            const std::string record = Data() + "/" + name + ".uploaded.parts";
            Json::Value progress = {{"upload-package-file", Put(Data() + "/" + name + ".zip.enc", "0123456789")},
                                    {"upload-id", "u1"},
                                    {"upload-file-size", 10},
                                    {"max-part-size", 4},
                                    {"part-count", 3},
                                    {"parts-completed", {{{"part-number", 1}, {"part-tag", "\"t1\""}}}}};
            if (*row.progressOf)
                progress["progress-of-attempt"] = row.progressOf;
            Put(record, Json::Write(progress));
            state["package-data-files"]["parts-uploaded-file"] = record;
        }
        Put(Data() + "/" + name + ".crash-package.started", Json::Write(state));
    }
    std::string log;
    Scan(false, &log);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& row = table[i];
        SCOPED_TRACE(std::string("attempt ") + row.attempt + (row.answered ? ", answered" : "") + ", progress of " +
                     (row.progressOf ? row.progressOf : "-"));
        EXPECT_EQ(StatesOf(names[i]), std::vector<std::string>{row.after});
        EXPECT_EQ(StateJson(names[i], row.after)["upload-results"].size(), std::size_t(row.resultsAfter));
    }
    for (const std::size_t free : {0, 6})
        EXPECT_NE(log.find("Package '" + names[free] + "' was being sent when the previous run stopped, which had "
                           "made progress on its upload or had no answer of the service yet; that costs no attempt."),
                  std::string::npos)
            << log;
}

TEST_F(Manager, AGivenUpPackageLosesItsFilesInTheSameRunWhenCompletedDumpsAreDeleted)
{
    const auto [name, manifest] = EarlierCrash(kCid1);
    State(name, "Started", 3, manifest);
    EXPECT_TRUE(Scan().empty());
    EXPECT_FALSE(std::filesystem::exists(CrashFolder(kCid1)));
    EXPECT_EQ(qortest::FileNames(Data()), std::vector<std::string>{});
}

TEST_F(Manager, OnlyCrashPackageStateFilesAreReadSoALogsZipIsNeverDeleted)
{
    const std::string userZip = Put(Outside() + "/my-logs.zip", "PK user's logs");
    for (const char* status : {"complete", "failed", "pending"}) {
        const Json::Value state = {{"package-name", "my-logs.zip"},
                                   {"package-type", "zipped-logs-package"},
                                   {"local-package-id", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
                                   {"package-data-files", {{"zipped-package-file", userZip}}},
                                   {"upload-status", "Complete"},
                                   {"upload-results", Json::Value::array()}};
        Put(Data() + "/1b4e28ba-2fa1-11d2-883f-0016d3cca427.zipped-logs-package." + status, Json::Write(state));
    }
    const auto before = qortest::FileNames(Data());
    EXPECT_TRUE(Scan().empty());
    EXPECT_EQ(qortest::ReadFile(userZip), "PK user's logs");
    EXPECT_EQ(qortest::FileNames(Data()), before);
}

TEST_F(Manager, AnUnreadableStateFileIsSetAsideAndItsCrashPackagedAnew)
{
    const std::string name = Crash(kCid1);
    Put(Data() + "/" + name + ".crash-package.pending", R"({"package-name": "wor)");
    std::string log;
    EXPECT_EQ(Scan(false, &log), std::vector<std::string>{name});
    EXPECT_NE(log.find("Error occurred when trying to load package status from file '" + Data() + "/" + name +
                       ".crash-package.pending'. File was moved aside so that upload will not be attempted again.  "
                       "Error message: '"),
              std::string::npos)
        << log;
    EXPECT_EQ(qortest::ReadFile(Data() + "/" + name + ".crash-package.pending.corrupt"), R"({"package-name": "wor)");
    EXPECT_EQ(StateJson(name, "pending")["upload-status"], "Pending");
}

// A state file or crash manifest that is there but cannot be read now is no damage: its
// package is left as it is for the run (one warning), neither set aside, deleted, failed for
// want of its full-dumps mark, nor packaged again; a later run that reads it goes on with it.
TEST_F(Manager, APackageWhoseStateFileOrManifestCannotBeReadNowIsLeftAsItIs)
{
    for (const char* unreadable : {".crash-package.", ".manifest"}) {
        SCOPED_TRACE(unreadable);
        const std::string name = Crash(kCid1);
        EXPECT_EQ(Scan(), std::vector<std::string>{name});
        const std::map<std::string, std::string> before = Snapshot();
        fs.unreadable = unreadable;
        std::string log;
        EXPECT_TRUE(Scan(false, &log).empty()); // full dumps not allowed: a package without its mark would fail
        EXPECT_EQ(Snapshot(), before);
        std::size_t warnings = 0;
        for (std::size_t at = 0; (at = log.find("Package '" + name + "' cannot be read now", at)) != std::string::npos;
             ++at)
            ++warnings;
        EXPECT_EQ(warnings, 1u) << log;
        fs.unreadable.clear();
        EXPECT_EQ(Scan(), std::vector<std::string>{name});
        EXPECT_EQ(StatesOf(name), std::vector<std::string>{"pending"});
        std::filesystem::remove_all(CrashFolder(kCid1));
        for (const std::string& file : qortest::FileNames(Data()))
            std::filesystem::remove(Data() + "/" + file);
    }
}

// Two state files of one package would make every run fail to give either its next
// name; the run settles them to the one further along, with its results, and goes on.
TEST_F(Manager, TwoStateFilesOfOnePackageAreSettledToTheOneFurtherAlong)
{
    UseConfig({{"servercrashupload.delete_completed_dumps", "false"}});
    const struct {
        const char* first;
        int firstResults;
        const char* second;
        int secondResults;
        const char* kept;
        int resultsAfter;
        bool returned;
    } table[] = {
        {"Pending", 0, "PendingRetry", 1, "pendingretry", 1, true},
        {"PendingRetry", 2, "Complete", 1, "complete", 1, false},
        {"Started", 2, "PendingRetry", 1, "pendingretry", 3, true}, // then settled as a Started one
        {"Failed", 4, "Pending", 0, "failed", 4, false},
    };
    std::vector<std::string> names;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const auto [name, manifest] = EarlierCrash(std::string(31, 'b') + std::to_string(i), "p" + std::to_string(i));
        names.push_back(name);
        State(name, table[i].first, table[i].firstResults, manifest);
        State(name, table[i].second, table[i].secondResults, manifest);
        if (table[i].returned)
            expected.push_back(names[i]);
    }
    std::string log;
    EXPECT_EQ(Scan(false, &log), expected);
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(std::string(table[i].first) + " and " + table[i].second);
        EXPECT_EQ(StatesOf(names[i]), std::vector<std::string>{table[i].kept});
        EXPECT_EQ(StateJson(names[i], table[i].kept)["upload-results"].size(), std::size_t(table[i].resultsAfter));
        EXPECT_NE(log.find("Package '" + names[i] + "' has two state files; keeping '"), std::string::npos) << log;
    }
}

// A run stopped between the save of a new status and the rename leaves the state file
// named after its old status. The content, written first, is the newer: the file is
// renamed to it and handled as a package of that status.
TEST_F(Manager, AStateFileNamedAfterItsOldStatusIsHandledAsTheStatusItHolds)
{
    UseConfig({{"servercrashupload.delete_completed_dumps", "false"}});
    const struct {
        const char* holds;
        const char* named;
        int results;
        const char* after;
        int resultsAfter;
        bool returned;
    } table[] = {
        {"Started", "pendingretry", 1, "pendingretry", 2, true}, // a retry began
        {"Started", "pendingretry", 3, "failed", 4, false},      // ... its third
        {"PendingRetry", "started", 1, "pendingretry", 1, true}, // a failed attempt was recorded
        {"PendingRetry", "pending", 1, "pendingretry", 1, true}, // the previous run was settled
        {"Complete", "started", 1, "complete", 1, false},        // the upload was recorded
        {"Failed", "pendingretry", 4, "failed", 4, false},       // the package was given up
    };
    std::vector<std::string> names;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const auto [name, manifest] = EarlierCrash(std::string(31, 'c') + std::to_string(i), "p" + std::to_string(i));
        names.push_back(name);
        State(name, table[i].holds, table[i].results, manifest);
        std::filesystem::rename(Data() + "/" + name + ".crash-package." + Word(table[i].holds),
                                Data() + "/" + name + ".crash-package." + table[i].named);
        if (table[i].returned)
            expected.push_back(name);
    }
    EXPECT_EQ(Scan(), expected);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& row = table[i];
        SCOPED_TRACE(std::string(row.holds) + " named " + row.named);
        EXPECT_EQ(StatesOf(names[i]), std::vector<std::string>{row.after});
        const Json::Value state = StateJson(names[i], row.after);
        EXPECT_EQ(state["upload-results"].size(), std::size_t(row.resultsAfter));
        EXPECT_EQ(Word(state["upload-status"]), row.after) << "name and content agree";
    }
}

// Settling the previous run records the result with the new status in one save: a run
// stopped at that save leaves neither, one stopped after it both, so no attempt is counted
// twice. (A Started package of an earlier version, which does not tell what its attempt did,
// costs one.)
TEST_F(Manager, ARunStoppedWhileSettlingThePreviousRunCountsNoAttemptTwice)
{
    const struct {
        std::string cid;
        std::size_t savesBeforeTheFault;
        const char* stateLeft; // by the stopped run
        std::size_t resultsLeft;
    } cases[] = {{kCid1, 0, "started", 0}, {kCid2, 1, "pendingretry", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE("saves before the fault: " + std::to_string(c.savesBeforeTheFault));
        const auto [name, manifest] = EarlierCrash(c.cid);
        State(name, "Started", 0, manifest);
        fs.written.clear();
        fs.writesBeforeFault = c.savesBeforeTheFault;
        fs.fault = qortest::FaultInjectingFilesystem::Fault::OpenFails;
        std::string stopped;
        try {
            Scan();
        } catch (const QorvaneException& e) {
            stopped = e.GetMessage().toStdString();
        }
        fs.fault = qortest::FaultInjectingFilesystem::Fault::None;
        ASSERT_GT(fs.written.size(), c.savesBeforeTheFault) << "the fault was never reached";
        if (c.savesBeforeTheFault == 0)
            EXPECT_NE(stopped.find(name + ".crash-package.started'"), std::string::npos)
                << "the run went on past its failed settling save: " << stopped;
        EXPECT_EQ(StatesOf(name), std::vector<std::string>{c.stateLeft});
        EXPECT_EQ(Load(name)->GetUploadResults().size(), c.resultsLeft);

        Scan();
        EXPECT_EQ(StatesOf(name), std::vector<std::string>{"pendingretry"});
        EXPECT_EQ(Load(name)->GetUploadResults().size(), 1u);
    }
}

TEST_F(Manager, PackagesNewCrashesOnceAndASecondScanChangesNothing)
{
    UseConfig({{"servercrashupload.delete_completed_dumps", "false"}});
    const std::string a = Crash(kCid1, "worker", 4242, qortest::kT0);
    const std::string b = Crash(kCid2, "worker", 4242, qortest::kT0 - 60);
    const std::string c = Crash(kCid3, "worker", 4242, qortest::kT0 + 10);
    const std::string other = Crash("ffffffffffffffffffffffffffffffff", "other", 1);
    std::string log;
    const auto first = Scan(false, &log);
    EXPECT_EQ(first, (std::vector<std::string>{other, c, a, b}));
    EXPECT_EQ(StatesOf(a), std::vector<std::string>{"pending"});

    // Each crash of worker 4242 names the two others, nearest first.
    const Json::Value manifest = Json::Parse(qortest::ReadFile(CrashFolder(kCid1) + "/" + a + ".manifest"));
    const Json::Value& related = manifest["related-crash-packages"]["packages-with-same-process-name-and-pid"];
    ASSERT_EQ(related.size(), 2u);
    EXPECT_EQ(related[0]["package-name"], c);
    EXPECT_EQ(related[0]["time-delta-in-seconds"], 10);
    EXPECT_EQ(related[1]["package-name"], b);
    EXPECT_EQ(related[1]["time-delta-in-seconds"], -60);

    // One "crashes-upload-manifest" event per returned package, in order.
    std::vector<std::size_t> at;
    for (const std::string& name : first)
        at.push_back(log.find("crashes-upload-manifest: {packages-pending-upload: {\"package-name\":\"" + name));
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos) << log;

    // Uploaded: a later scan finds nothing new and touches no file.
    for (const std::string& name : first)
        Load(name)->SetUploadStatus(UploadStatus::Complete);
    const auto before = Snapshot();
    EXPECT_TRUE(Scan().empty());
    EXPECT_EQ(Snapshot(), before);
}

// The manifest the reporter writes beside a dump is no new crash: a later run neither
// warns about it nor tries to package it on its own, whatever name it reads as.
TEST_F(Manager, APackagesOwnManifestIsNotOfferedAsANewCrash)
{
    const std::string crashpad = "1b4e28ba2fa141d2883f0016d3cca427";
    Put(Dumps() + "/svc/database/pending/1b4e28ba-2fa1-41d2-883f-0016d3cca427.dmp", "MDMP");
    Put(CrashFolder(kCid1) + "/ostra-error_813_08-2023-111111.dmp", "MDMP");
    const std::vector<std::string> names = {crashpad, "ostra.813.08-2023-111111"};
    EXPECT_EQ(Scan(), names);
    for (const std::string& manifest :
         {Dumps() + "/svc/database/pending/" + crashpad + ".manifest", CrashFolder(kCid1) + "/" + names[1] + ".manifest"})
        EXPECT_TRUE(std::filesystem::exists(manifest)) << manifest;
    std::string log;
    EXPECT_EQ(Scan(false, &log), names);
    for (const char* warning : {"not a supported crash artifact file", "Error occurred"})
        EXPECT_EQ(log.find(warning), std::string::npos) << log;
}

TEST_F(Manager, DiscoveryAppliesTheExclusionPatternAndReportsWhatItCannotPackage)
{
    const std::string kept = Crash(kCid1, "core", 7000);
    Put(Dumps() + "/core.temp.dmp", "MDMP");
    Put(CrashFolder(kCid1) + "/core.7000.temp.dmp", "MDMP");
    Put(Dumps() + "/Build.TEMP/" + kCid2 + ".crash/worker.1.dmp", "MDMP");
    Put(Dumps() + "/x.json", "{}");
    Put(CrashFolder(kCid3) + "/lonely.99.log", "log");

    std::string log;
    EXPECT_EQ(Scan(false, &log), std::vector<std::string>{kept});
    EXPECT_NE(log.find("Filtered '3' files matching the exclude file regex config '.*\\.temp.*'."), std::string::npos)
        << log;
    EXPECT_NE(log.find("File is not a supported crash artifact file: '" + Dumps() + "/x.json'."), std::string::npos);
    EXPECT_NE(log.find("Error occurred when trying to create upload package with PackageName = 'lonely.99." + kCid3 +
                       "'.Package will not be uploaded. Error message: 'Package does not contain a primary crash dump "
                       "file."),
              std::string::npos);
    EXPECT_TRUE(StatesOf("lonely.99." + kCid3).empty());
    // The manifest names the primary dump only: the excluded side file is not in the package.
    const std::string manifest = "core.7000." + kCid1 + ".manifest";
    EXPECT_EQ(qortest::FileNames(CrashFolder(kCid1)),
              (std::vector<std::string>{manifest, "core.7000.dmp", "core.7000.temp.dmp"}));
    EXPECT_EQ(Json::Parse(qortest::ReadFile(CrashFolder(kCid1) + "/" + manifest))["crash-artifact-files"].size(), 1u);
}

// A product manifest that cannot be used as it is costs what is wrong with it and no more:
// values of the wrong type are left out and the crash is packaged, uploaded and cleaned up
// with it; one above the size cap, or nested deeper than a record may nest (a hostile one
// 100,000 levels deep), is not read, and the crash is packaged without it; one caught
// half-written makes the crash wait for the next run, which packages it with the product's
// values. A manifest left out is neither moved nor changed, and the run goes on past each.
TEST_F(Manager, ABadProductManifestCostsOnlyWhatIsWrongWithIt)
{
    enum class Outcome { PackagedWithIt, PackagedWithoutIt, WaitsForTheNextRun };
    struct Case {
        const char* what;
        std::string text;
        std::string warning;
        Outcome outcome;
    } const cases[] = {
        {"values of the wrong type", R"({"crash-artifact-files":[5,"x"],"manifest-version":1.2,"crash-correlation-id":7})",
         "Ignoring an entry of 'crash-artifact-files'", Outcome::PackagedWithIt},
        {"above the size cap", std::string(JsonFileSerializedObject::kMaxRecordBytes + 1, '['), "more than the 4194304 bytes",
         Outcome::PackagedWithoutIt},
        {"nested too deep", "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "nests arrays and objects deeper than the 256 levels", Outcome::PackagedWithoutIt},
        {"half-written", R"({"product-build":"2024.)", "Error occurred when trying to create upload package with PackageName = '",
         Outcome::WaitsForTheNextRun},
    };
    const std::string fine = Crash(kCid1);
    char last = 'a';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string cid = std::string(31, '0') + last++;
        const std::string name = Crash(cid);
        const std::string manifest = Put(CrashFolder(cid) + "/worker.4242.manifest", c.text);
        std::string log;
        const std::vector<std::string> packaged = Scan(false, &log);
        const bool isPackaged = std::find(packaged.begin(), packaged.end(), name) != packaged.end();
        EXPECT_NE(std::find(packaged.begin(), packaged.end(), fine), packaged.end()) << "the run goes on";
        EXPECT_NE(log.find(c.warning), std::string::npos) << log.substr(0, 4000);
        if (c.outcome != Outcome::PackagedWithIt) {
            EXPECT_EQ(qortest::ReadFile(manifest), c.text) << "the product's file stays as it is";
        }

        switch (c.outcome) {
        case Outcome::PackagedWithIt: {
            ASSERT_TRUE(isPackaged);
            EXPECT_EQ(Load(name)->GetCrashManifest()->GetFilePath().ToUtf8(), manifest);
            EXPECT_EQ(Load(name)->GetFiles().size(), 2u) << "the dump, then the manifest";
            Load(name)->SetUploadStatus(UploadStatus::Complete);
            Scan();
            EXPECT_TRUE(StatesOf(name).empty());
            EXPECT_FALSE(std::filesystem::exists(CrashFolder(cid) + "/worker.4242.dmp"));
            EXPECT_FALSE(std::filesystem::exists(manifest));
            break;
        }
        case Outcome::PackagedWithoutIt: {
            ASSERT_TRUE(isPackaged);
            EXPECT_NE(log.find("The crash is packaged without the manifest '" + manifest + "'."), std::string::npos);
            const auto package = Load(name);
            EXPECT_EQ(package->GetCrashManifest()->GetFilePath().ToUtf8(), CrashFolder(cid) + "/" + name + ".manifest");
            for (const TPath& file : package->GetFiles())
                EXPECT_NE(file.ToUtf8(), manifest) << "not uploaded";
            break;
        }
        case Outcome::WaitsForTheNextRun:
            EXPECT_FALSE(isPackaged);
            EXPECT_NE(log.find(c.warning + name + "'."), std::string::npos) << log;
            EXPECT_EQ(qortest::FileNames(CrashFolder(cid)),
                      (std::vector<std::string>{"worker.4242.dmp", "worker.4242.manifest"}));
            Put(manifest, R"({"product-build":"2024.2.0.1234"})");
            const std::vector<std::string> next = Scan();
            ASSERT_NE(std::find(next.begin(), next.end(), name), next.end());
            EXPECT_EQ(Load(name)->GetProductBuild().toStdString(), "2024.2.0.1234");
            break;
        }
    }
}

// A crash of more files than its manifest lists: all of them are zipped, all of them go
// once the package is Complete, the folder with them, and no later run finds anything.
TEST_F(Manager, EveryFileOfACrashGoesWhenItsPackageIsDoneHoweverMany)
{
    const std::string name = Crash(kCid1);
    for (int i = 0; i < 24; ++i)
        Put(CrashFolder(kCid1) + "/worker.4242.x" + std::to_string(100 + i) + ".log", "line\n");
    EXPECT_EQ(Scan(), std::vector<std::string>{name});
    auto package = Load(name); // as a later run reads it
    EXPECT_EQ(package->GetFiles().size(), 26u) << "25 files and the manifest";
    EXPECT_EQ(Json::Parse(qortest::ReadFile(package->GetCrashManifest()->GetFilePath().ToUtf8()))["crash-artifact-files"]
                  .size(),
              20u);
    PackageManager({TPath(Dumps())}, TPath(Data())).ZipPackage(*package);
    package->SetUploadStatus(UploadStatus::Complete);
    // What runs killed while writing the reporter's own files left beside them: they go
    // too, and the crash's folder with them.
    const std::string hex = "0123456789abcdef0123456789abcdef";
    Put(package->GetCrashManifest()->GetFilePath().ToUtf8() + ".tmp-" + hex, "{\"crash");
    Put(package->GetFilePath().ToUtf8() + ".tmp-" + hex, "{\"package");
    Put(package->GetDataFilePath(PackageDataFile::ZippedPackageFile).ToUtf8() + ".partial-" + hex, "PK");
    PackageManager({TPath(Dumps())}, TPath(Data())).CleanupPackage(*package);

    std::string log;
    EXPECT_TRUE(Scan(false, &log).empty());
    EXPECT_FALSE(std::filesystem::exists(CrashFolder(kCid1))) << log;
    EXPECT_EQ(qortest::FileNames(Data()), std::vector<std::string>{});
    EXPECT_TRUE(Scan(false, &log).empty());
    for (const char* warning : {"Failed to delete", "not a supported", "Error occurred", "Marking package"})
        EXPECT_EQ(log.find(warning), std::string::npos) << log;
}

// A crash with a file some process still writes is packaged once the writer is done; no
// waiting holds back a crash whose files are closed.
TEST_F(Manager, ACrashWithAFileStillBeingWrittenIsPackagedOnceItIsWhole)
{
    const std::string name = Crash(kCid1);
    const std::string other = Crash(kCid2);
    std::string log;
    {
        std::ofstream writer(CrashFolder(kCid1) + "/worker.4242.dmp", std::ios::app);
        EXPECT_EQ(Scan(false, &log), std::vector<std::string>{other});
        writer << " and the rest";
    }
    EXPECT_NE(log.find("Crash '" + name + "' is not packaged yet: its file '" + CrashFolder(kCid1) +
                       "/worker.4242.dmp' is still being written."),
              std::string::npos)
        << log;
    EXPECT_EQ(qortest::FileNames(CrashFolder(kCid1)), std::vector<std::string>{"worker.4242.dmp"});
    EXPECT_EQ(Scan(), (std::vector<std::string>{name, other}));
    EXPECT_EQ(Load(name)->GetAcceptedFiles().begin()->get()->GetSize(), 17u);
}

// A dump that changed after its package's zip took it (a writer that went on later) is no
// longer that package's while the package keeps its zip: it is packaged again as a crash of
// its own, a zip of the first package made again later leaves it out (the other package
// holds it as it is now), and only the package that holds it as it is now deletes it.
TEST_F(Manager, ADumpThatChangedAfterItWasPackagedIsKeptAndPackagedAgainOnItsOwn)
{
    UseConfig({{"servercrashupload.delete_completed_dumps", "false"}});
    const std::string name = Crash(kCid1);
    const std::string dump = CrashFolder(kCid1) + "/worker.4242.dmp";
    Put(CrashFolder(kCid1) + "/worker.4242.log", "log");
    EXPECT_EQ(Scan(), std::vector<std::string>{name});
    const std::string zip = Data() + "/" + name + ".package.zip";
    const auto makeZip = [&] {
        return qortest::StdoutOf([&] { PackageManager({TPath(Dumps())}, TPath(Data())).ZipPackage(*Load(name)); });
    };
    makeZip();
    EXPECT_NE(qortest::DescribeZipWithPython(zip).output.find("worker.4242.dmp"), std::string::npos);
    Put(dump, "MDMP and the rest", qortest::kT0 + 60);

    const std::string again = name + ".2";
    EXPECT_EQ(Scan(), (std::vector<std::string>{name, again}));
    EXPECT_EQ(Load(again)->GetAcceptedFiles().size(), 1u);
    EXPECT_EQ(Scan(), (std::vector<std::string>{name, again})) << "packaged again once";

    // A zip made again (its first one deleted) leaves out what the other package now holds.
    std::filesystem::remove(zip);
    const std::string zipping = qortest::StdoutOf([&] {
        PackageManager manager({TPath(Dumps())}, TPath(Data()));
        manager.GetPackagesPendingUpload();
        manager.ZipPackage(*Load(name));
    });
    EXPECT_NE(zipping.find("File '" + dump + "' of package '" + name + "' has changed since the package took it in; "
                           "it is left out of the zip: package '" + again + "' holds it as it is now."),
              std::string::npos)
        << zipping;
    const auto zipped = qortest::DescribeZipWithPython(Data() + "/" + name + ".package.2.zip").output;
    EXPECT_EQ(zipped.find("worker.4242.dmp"), std::string::npos) << zipped;

    // The first package sent: the dump it let go waits, as it is now, for the package
    // that holds it, and the first package stays whole until the dump is gone.
    UseConfig();
    Load(name)->SetUploadStatus(UploadStatus::Complete);
    const auto before = Snapshot();
    EXPECT_EQ(Scan(), std::vector<std::string>{again});
    EXPECT_EQ(qortest::ReadFile(dump), "MDMP and the rest");
    for (const auto& [file, bytes] : before)
        EXPECT_TRUE(std::filesystem::exists(file)) << file << " deleted with the first package";

    // The package that holds the dump as it is sent: the dump goes with it, and the first
    // package once it is gone.
    Load(again)->SetUploadStatus(UploadStatus::Complete);
    EXPECT_TRUE(Scan().empty());
    EXPECT_FALSE(std::filesystem::exists(dump));
    EXPECT_TRUE(Scan().empty());
    EXPECT_FALSE(std::filesystem::exists(CrashFolder(kCid1)));
    EXPECT_EQ(qortest::FileNames(Data()), std::vector<std::string>{});
}

// A zip made again starts a new upload: when the package's zip is gone before anything
// took the changed files elsewhere, the new zip takes each file as it is now (a dump or log
// the product wrote on since), records that, and nothing is packaged twice.
TEST_F(Manager, AZipMadeAgainTakesTheFilesAsTheyAreNow)
{
    UseConfig({{"servercrashupload.delete_completed_dumps", "false"}});
    const std::string name = Crash(kCid1);
    const std::string dump = CrashFolder(kCid1) + "/worker.4242.dmp";
    const std::string log = Put(CrashFolder(kCid1) + "/worker.4242.log", "log");
    EXPECT_EQ(Scan(), std::vector<std::string>{name});
    qortest::StdoutOf([&] { PackageManager({TPath(Dumps())}, TPath(Data())).ZipPackage(*Load(name)); });
    Put(dump, "MDMP and the rest", qortest::kT0 + 60);
    Put(log, "log and more", qortest::kT0 + 60);
    std::filesystem::remove(Data() + "/" + name + ".package.zip");

    EXPECT_EQ(Scan(), std::vector<std::string>{name}) << "nothing packaged again: a new zip is to come";
    qortest::StdoutOf([&] {
        PackageManager manager({TPath(Dumps())}, TPath(Data()));
        manager.GetPackagesPendingUpload();
        auto package = Load(name);
        package->SettleDerivedFiles();
        manager.ZipPackage(*package);
    });
    const auto zipped = qortest::DescribeZipWithPython(Data() + "/" + name + ".package.2.zip").output;
    EXPECT_NE(zipped.find("worker.4242.dmp 17 "), std::string::npos) << zipped;
    EXPECT_NE(zipped.find("worker.4242.log 12 "), std::string::npos) << zipped;
    EXPECT_EQ(Scan(), std::vector<std::string>{name});

    UseConfig();
    Load(name)->SetUploadStatus(UploadStatus::Complete);
    EXPECT_TRUE(Scan().empty());
    EXPECT_FALSE(std::filesystem::exists(CrashFolder(kCid1))) << "every file went as the new zip took it";
    EXPECT_EQ(qortest::FileNames(Data()), std::vector<std::string>{});
}

// A run stopped between a save and its rename leaves the save's temporary file beside the
// name the state file had then; the package takes them all along when it goes. So does a
// metadata record, named after the state file as it was named when the record was saved,
// that a run stopped before recording it left (and what one stopped while saving it left).
TEST_F(Manager, TemporariesOfEveryNameTheStateFileHadGoWithThePackage)
{
    const std::string name = Crash(kCid1);
    EXPECT_EQ(Scan(), std::vector<std::string>{name});
    const std::string hex(32, 'a');
    for (const char* word : {"pending", "started", "pendingretry", "complete"}) {
        Put(Data() + "/" + name + ".crash-package." + word + ".tmp-" + hex, "{\"upload-status\":");
        Put(Data() + "/" + name + ".crash-package." + word + ".metadata.tmp-" + hex, "{\"type\":");
    }
    Put(Data() + "/" + name + ".crash-package.started.metadata", "{}");
    Load(name)->SetUploadStatus(UploadStatus::Complete);
    EXPECT_TRUE(Scan().empty());
    EXPECT_EQ(qortest::FileNames(Data()), std::vector<std::string>{});
}

// A dump that grew after its package was sent keeps that package (its state file with it)
// until the dump is gone: the name stays taken, so the dump as it is now is sent as a crash
// of its own, never a second time under the name the service already has.
TEST_F(Manager, ADumpThatGrewAfterItsPackageWasSentIsSentAgainUnderANameOfItsOwn)
{
    const std::string name = Crash(kCid1);
    const std::string dump = CrashFolder(kCid1) + "/worker.4242.dmp";
    EXPECT_EQ(Scan(), std::vector<std::string>{name});
    Load(name)->SetUploadStatus(UploadStatus::Complete);
    Put(dump, "MDMP and the rest", qortest::kT0 + 60);

    const std::string again = name + ".2";
    EXPECT_EQ(Scan(), std::vector<std::string>{again});
    EXPECT_TRUE(std::filesystem::exists(dump));
    EXPECT_EQ(Load(name)->GetUploadStatus(), UploadStatus::Complete);
    EXPECT_EQ(Scan(), std::vector<std::string>{again}) << "packaged again once";

    Load(again)->SetUploadStatus(UploadStatus::Complete);
    EXPECT_TRUE(Scan().empty());
    EXPECT_TRUE(Scan().empty());
    EXPECT_FALSE(std::filesystem::exists(CrashFolder(kCid1)));
    EXPECT_EQ(qortest::FileNames(Data()), std::vector<std::string>{});
}

// A manifest written again after the reporter completed it is the product's again,
// whether the product wrote the first one or the reporter did: no later run writes over
// it, and the package's clean-up leaves it while the rest of the crash goes.
TEST_F(Manager, AManifestWrittenAgainAfterItWasCompletedIsLeftAsItIs)
{
    const std::string rewritten = R"({"edition":"Server","written":"again"})";
    for (const bool productWroteOne : {true, false}) {
        SCOPED_TRACE(productWroteOne ? "the product's manifest" : "the reporter's own manifest");
        const std::string cid = productWroteOne ? kCid1 : kCid2;
        const std::string name = Crash(cid);
        if (productWroteOne)
            Put(CrashFolder(cid) + "/worker.4242.manifest", R"({"edition":"Server"})");
        EXPECT_EQ(Scan(), std::vector<std::string>{name});
        const std::string manifest = Load(name)->GetCrashManifest()->GetFilePath().ToUtf8();

        // A run stopped before it recorded the manifest as it left it: the next run records it.
        Json::Value state = StateJson(name, "pending");
        ASSERT_TRUE(state.contains("manifest-as-written"));
        state.erase("manifest-as-written");
        Put(Data() + "/" + name + ".crash-package.pending", Json::Write(state));
        EXPECT_EQ(Scan(), std::vector<std::string>{name});
        EXPECT_EQ(StateJson(name, "pending")["manifest-as-written"]["size"],
                  std::filesystem::file_size(manifest));

        Put(manifest, rewritten, qortest::kT0 + 120);
        EXPECT_EQ(Scan(), std::vector<std::string>{name});
        EXPECT_EQ(qortest::ReadFile(manifest), rewritten) << "not written over";
        Load(name)->SetUploadStatus(UploadStatus::Complete);
        std::string log;
        EXPECT_TRUE(Scan(false, &log).empty());
        EXPECT_NE(log.find("Keeping '" + manifest + "': it has changed since package '" + name + "' completed it."),
                  std::string::npos)
            << log;
        EXPECT_EQ(qortest::ReadFile(manifest), rewritten) << "not deleted";
        EXPECT_FALSE(std::filesystem::exists(CrashFolder(cid) + "/worker.4242.dmp"));
        EXPECT_TRUE(StatesOf(name).empty());
    }
}

// Two manifests the product wrote for one crash, in two folders: one is the package's and
// goes up with it; the other goes up with nothing, and so is never deleted.
TEST_F(Manager, ASecondManifestOfACrashIsNotDeletedWithItsPackage)
{
    Put(Dumps() + "/gdb/stacks_worker.4711.11.1690000000.txt", "Thread 1 (LWP 4711):\n");
    const std::string manifests[] = {Put(Dumps() + "/gdb/worker.4711.11.1690000000.manifest", R"({"edition":"Server"})"),
                                     Put(Dumps() + "/more/worker.4711.11.1690000000.manifest", R"({"edition":"Pro"})")};
    const std::vector<std::string> names = Scan();
    ASSERT_EQ(names.size(), 1u);
    const auto package = Load(names[0]);
    const std::string own = package->GetCrashManifest()->GetFilePath().ToUtf8();
    const std::string other = own == manifests[0] ? manifests[1] : manifests[0];
    const std::string otherBytes = qortest::ReadFile(other);
    for (const TPath& file : package->GetFiles())
        EXPECT_NE(file.ToUtf8(), other) << "not uploaded";

    package->SetUploadStatus(UploadStatus::Complete);
    std::string log;
    Scan(false, &log);
    EXPECT_TRUE(StatesOf(names[0]).empty()) << log;
    EXPECT_FALSE(std::filesystem::exists(Dumps() + "/gdb/stacks_worker.4711.11.1690000000.txt"));
    EXPECT_FALSE(std::filesystem::exists(own));
    ASSERT_TRUE(std::filesystem::exists(other)) << log;
    EXPECT_EQ(qortest::ReadFile(other), otherBytes);
}

TEST_F(Manager, NestedDumpDirectoriesListEachFileOnce)
{
    const std::string name = Crash(kCid1);
    std::size_t artifacts = 0;
    qortest::StdoutOf([&] {
        PackageManager manager({TPath(Dumps()), TPath(CrashFolder(kCid1)), TPath(Dumps())}, TPath(Data()));
        artifacts = manager.FindNewCrashArtifacts({TPath(Dumps()), TPath(CrashFolder(kCid1))}).size();
    });
    EXPECT_EQ(artifacts, 1u);
}

TEST_F(Manager, FullDumpsNoLongerAllowedFailEveryMarkedPackageNotYetUploaded)
{
    // A package made while full dumps were allowed is marked, whatever it holds.
    UseConfig({{"servercrashupload.delete_completed_dumps", "false"}});
    const std::string plain = Crash(kCid2);
    EXPECT_EQ(Scan(false), (std::vector<std::string>{plain}));
    const std::string full = Crash(kCid1);
    Put(CrashFolder(kCid1) + "/worker.4242.full.dmp", "MDMP");
    const std::string uploaded = Crash(kCid3);
    EXPECT_EQ(Scan(true), (std::vector<std::string>{uploaded, full, plain}));
    EXPECT_EQ(Load(full)->GetFiles().size(), 3u);
    for (const std::string& name : {plain, uploaded})
        Load(name)->SetUploadStatus(UploadStatus::Complete);
    // An uploaded package stays Complete, also once its manifest is gone.
    std::filesystem::remove(Load(uploaded)->GetCrashManifest()->GetFilePath().ToUtf8());
    std::string log;
    EXPECT_TRUE(Scan(false, &log).empty());
    EXPECT_EQ(StatesOf(full), std::vector<std::string>{"failed"});
    EXPECT_EQ(StatesOf(plain), std::vector<std::string>{"complete"});
    EXPECT_EQ(StatesOf(uploaded), std::vector<std::string>{"complete"});
    EXPECT_NE(log.find("Marking package '" + full + "' as failed due to full dumps no longer being allowed."),
              std::string::npos);
    EXPECT_EQ(log.find("Marking package '" + uploaded), std::string::npos);
}

TEST_F(Manager, ZipsEachFileOnceAndLeavesOutFilesThatAreGone)
{
    const std::string name = Crash(kCid1);
    const std::string log = Put(CrashFolder(kCid1) + "/worker.4242.log", "log");
    Scan();
    auto package = Load(name);
    std::filesystem::remove(log);
    PackageManager manager({TPath(Dumps())}, TPath(Data()));
    const std::string text = qortest::StdoutOf([&] { manager.ZipPackage(*package); });
    EXPECT_NE(text.find("File '" + log + "' of package '" + name + "' no longer exists; it is left out of the zip."),
              std::string::npos);
    const std::string zip = Data() + "/" + name + ".package.zip";
    EXPECT_EQ(package->GetDataFilePath(PackageDataFile::ZippedPackageFile).ToUtf8(), zip);
    const auto described = qortest::DescribeZipWithPython(zip);
    EXPECT_NE(described.output.find("worker.4242.dmp 4 "), std::string::npos) << described.output;
    EXPECT_NE(described.output.find("worker.4242." + kCid1 + ".manifest "), std::string::npos);
    EXPECT_EQ(described.output.find("worker.4242.log"), std::string::npos);
    EXPECT_NE(described.output.find("crc ok"), std::string::npos);
}

TEST_F(Manager, AZipThatCannotBeWrittenFailsWithItsSiteAndRecordsNothing)
{
    // The archive cannot be opened, as on a full or read-only data directory.
    struct NoZipFilesystem : qortest::FaultInjectingFilesystem {
        bool ZipFiles(const TPath&, const std::set<TPath>&, std::map<TPath, FileStamp>*) override { return false; }
    } noZip;
    const std::string name = Crash(kCid1);
    Scan();
    auto package = Load(name);
    const std::string before = qortest::ReadFile(package->GetFilePath().ToUtf8());
    Singleton<Filesystem>::SetTestInstance(&noZip);
    PackageManager manager({TPath(Dumps())}, TPath(Data()));
    std::pair<std::string, std::uint32_t> thrown;
    const std::string log =
        qortest::StdoutOf([&] { thrown = qortest::ThrownQorvane([&] { manager.ZipPackage(*package); }); });
    const auto& [message, site] = thrown;
    Singleton<Filesystem>::SetTestInstance(&fs);
    const std::string expected = "Failed to create zip file '" + Data() + "/" + name + ".package.zip' for package '" +
                                 name + "', with following contents:\n'" + CrashFolder(kCid1) + "/worker.4242.dmp\n" +
                                 CrashFolder(kCid1) + "/worker.4242." + kCid1 + ".manifest\n'";
    EXPECT_EQ(site, 0x8F2387A8u);
    EXPECT_EQ(message, expected);
    // Shown on the console as written (nothing has started the log): the message's line feeds stay.
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    EXPECT_FALSE(package->IsZipped());
    EXPECT_EQ(qortest::ReadFile(package->GetFilePath().ToUtf8()), before);
}

TEST_F(Manager, TheDataDirectoryIsCreatedWhenMissingOrTheManagerFails)
{
    const std::string data = root / "new/data";
    const std::string log = qortest::StdoutOf([&] { PackageManager manager({TPath(Dumps())}, TPath(data)); });
    EXPECT_NE(log.find("Directory '" + data + "' does not exist - attempting to create it."), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(data));

    Put(root / "file", "not a directory");
    std::pair<std::string, std::uint32_t> thrown;
    qortest::StdoutOf(
        [&] { thrown = qortest::ThrownQorvane([&] { PackageManager({TPath(Dumps())}, TPath(root / "file/data")); }); });
    const auto& [message, site] = thrown;
    EXPECT_EQ(message, "Could not create directory '" + (root / "file/data") + "'!");
    EXPECT_EQ(site, 0x8F238B82u);
}

TEST_F(Manager, EachLogsUploadStartsFromANewPackageAndRemovesTheLastOnesState)
{
    const std::string zip = Put(Outside() + "/logs.zip", "PK");
    std::optional<PackageManager> manager;
    std::shared_ptr<LogsPackage> first;
    qortest::StdoutOf([&] {
        manager.emplace(std::vector<TPath>{TPath(Dumps())}, TPath(Data()));
        first = manager->GetLogPackagePendingUpload(LogsType::HealthCheck, TPath(zip), u"00123", u"a@example.test",
                                                    TUUID(TString(u"11111111-2222-3333-4444-555555555555")), u"corp");
    });
    const std::string id = "0f0e0d0c-0b0a-4908-8706-050403020100";
    EXPECT_EQ(qortest::FileNames(Data()),
              (std::vector<std::string>{id + ".zipped-logs-package.lock", id + ".zipped-logs-package.metadata",
                                        id + ".zipped-logs-package.pending"}));
    EXPECT_EQ(qortest::ReadFile(Data() + "/" + id + ".zipped-logs-package.metadata"),
              R"({"type":"CustomerUploadDetails","data":{"LogsType":"HealthCheck","SupportCaseNumber":"00123",)"
              R"("EmailAddress":"a@example.test","PodId":"11111111-2222-3333-4444-555555555555","DomainName":"corp"}})");
    EXPECT_EQ(first->GetDataFilePath(PackageDataFile::ZippedPackageFile).ToUtf8(), zip);

    // The next run removes the earlier state file (not its metadata, not a Failed one).
    std::filesystem::rename(Data() + "/" + id + ".zipped-logs-package.pending", Data() + "/old.zipped-logs-package.started");
    std::filesystem::rename(Data() + "/" + id + ".zipped-logs-package.metadata",
                            Data() + "/old.zipped-logs-package.metadata");
    Put(Data() + "/gone.zipped-logs-package.failed", "{}");
    qortest::StdoutOf(
        [&] { manager->GetLogPackagePendingUpload(LogsType::Application, TPath(zip), u"", u"", TUUID(), u""); });
    EXPECT_EQ(qortest::FileNames(Data()),
              (std::vector<std::string>{id + ".zipped-logs-package.lock", id + ".zipped-logs-package.metadata",
                                        id + ".zipped-logs-package.pending", "gone.zipped-logs-package.failed",
                                        "old.zipped-logs-package.metadata"}));
    EXPECT_TRUE(std::filesystem::exists(zip));
    manager->ReleaseLogsPackage();
    EXPECT_FALSE(std::filesystem::exists(Data() + "/" + id + ".zipped-logs-package.lock"));
}

// A logs package that another run is sending (its lock is held) keeps its files; one
// whose run has ended is cleaned up, its lock file with it.
TEST_F(Manager, AnEarlierLogsPackageThatIsStillBeingSentIsLeftAlone)
{
    const std::string zip = Put(Outside() + "/logs.zip", "PK");
    for (const char* name : {"live", "ended"})
        Put(Data() + "/" + name + ".zipped-logs-package.started", "{}");
    Put(Data() + "/ended.zipped-logs-package.lock", "");
    const TLockFile sending(TPath(Data() + "/live.zipped-logs-package.lock"));
    qortest::StdoutOf([&] {
        PackageManager manager({TPath(Dumps())}, TPath(Data()));
        manager.GetLogPackagePendingUpload(LogsType::Application, TPath(zip), u"", u"", TUUID(), u"");
    });
    const std::string id = "0f0e0d0c-0b0a-4908-8706-050403020100";
    EXPECT_EQ(qortest::FileNames(Data()),
              (std::vector<std::string>{id + ".zipped-logs-package.lock", id + ".zipped-logs-package.metadata",
                                        id + ".zipped-logs-package.pending", "live.zipped-logs-package.lock",
                                        "live.zipped-logs-package.started"}));
}

// The zip takes each file of the package as it is when the zip is made, and clean-up
// deletes a file only while it is as the zip took it: a log the crashed product wrote on
// after its package was made goes up as it was then and is deleted with the rest; one it
// writes on after the zip was made stays.
TEST_F(Manager, TheZipTakesEachFileAsItIsThenAndCleanUpComparesWithWhatItTook)
{
    const struct {
        const char* name;
        std::string cid;
        bool beforeZip;
    } cases[] = {{"written on before the zip", kCid1, true}, {"written on after the zip", kCid2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UseConfig({{"servercrashupload.delete_completed_dumps", "false"}});
        const std::string name = Crash(c.cid);
        const std::string log = Put(CrashFolder(c.cid) + "/worker.4242.log", "first lines\n");
        EXPECT_EQ(Scan(), std::vector<std::string>{name});
        const auto writeOn = [&] { Put(log, "first lines\nand more\n", qortest::kT0 + 60); };
        if (c.beforeZip)
            writeOn();
        qortest::StdoutOf([&] { PackageManager({TPath(Dumps())}, TPath(Data())).ZipPackage(*Load(name)); });
        const std::string zipped = qortest::DescribeZipWithPython(Data() + "/" + name + ".package.zip").output;
        EXPECT_NE(zipped.find(c.beforeZip ? "worker.4242.log 21 " : "worker.4242.log 12 "), std::string::npos) << zipped;
        if (!c.beforeZip)
            writeOn();

        Load(name)->SetUploadStatus(UploadStatus::Complete);
        UseConfig();
        EXPECT_TRUE(Scan().empty());
        EXPECT_FALSE(std::filesystem::exists(CrashFolder(c.cid) + "/worker.4242.dmp"));
        EXPECT_EQ(std::filesystem::exists(log), !c.beforeZip);
        std::filesystem::remove_all(CrashFolder(c.cid));
        EXPECT_TRUE(Scan().empty());
    }
    EXPECT_EQ(qortest::FileNames(Data()), std::vector<std::string>{});
}

// Clean-up tells a file's versions apart by size, last write time to the nanosecond and
// inode: other bytes of the same size written within the same second, or another file
// put in its place, are no longer what the package sent, and stay. A state file of an
// earlier version, which kept sizes and times to the second only, is still read and cleaned up.
TEST_F(Manager, CleanUpKeepsOtherBytesOfTheSameSizeWrittenWithinTheSameSecond)
{
    const struct {
        const char* name;
        std::function<void(const std::string& log)> change;
        bool kept;
    } cases[] = {
        {"other bytes within the second",
         [](const std::string& log) {
             qortest::WriteFile(log, "log B\n");
             const timespec times[2] = {{qortest::kT0, 500000000}, {qortest::kT0, 500000000}};
             ::utimensat(AT_FDCWD, log.c_str(), times, 0);
         },
         true},
        {"another file in its place",
         [](const std::string& log) { std::filesystem::rename(Put(log + ".new", "log B\n"), log); }, true},
        {"unchanged, recorded by an earlier version", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UseConfig({{"servercrashupload.delete_completed_dumps", "false"}});
        const std::string name = Crash(kCid1);
        const std::string log = Put(CrashFolder(kCid1) + "/worker.4242.log", "log A\n");
        EXPECT_EQ(Scan(), std::vector<std::string>{name});
        qortest::StdoutOf([&] { PackageManager({TPath(Dumps())}, TPath(Data())).ZipPackage(*Load(name)); });
        Load(name)->SetUploadStatus(UploadStatus::Complete);
        if (c.change) {
            c.change(log);
        } else {
            const std::string state = Data() + "/" + name + ".crash-package.complete";
            Json::Value json = Json::Parse(qortest::ReadFile(state));
            for (Json::Value& accepted : json["accepted-files"])
                for (const char* key : {"last-write-time-ns", "inode", "zipped"})
                    accepted.erase(key);
            qortest::WriteFile(state, Json::Write(json));
        }
        UseConfig();
        EXPECT_TRUE(Scan().empty());
        EXPECT_EQ(std::filesystem::exists(log), c.kept);
        std::filesystem::remove_all(CrashFolder(kCid1));
        EXPECT_TRUE(Scan().empty());
        EXPECT_EQ(qortest::FileNames(Data()), std::vector<std::string>{});
    }
}

// A file is known by its bytes where only its inode changed: a copy put in its place with
// the same bytes and time (cp -p and mv, a backup restored) is the file the zip took, is not
// packaged again and goes with its package; other bytes of the same size and time are another
// file, packaged again on their own and kept for that package.
TEST_F(Manager, ACopyWithTheSameBytesAndTimeIsTheFileTheZipTook)
{
    // A copy whose bytes cannot be read now cannot be told from the dump: that is no change,
    // and the package is deleted only once a later run can tell.
    const struct {
        const char* name;
        std::string bytes;
        bool packagedAgain;
        bool unreadable;
    } cases[] = {{"the same bytes", "MDMP", false, false},
                 {"other bytes of the same size", "MDMQ", true, false},
                 {"the same bytes, which cannot be read now", "MDMP", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UseConfig({{"servercrashupload.delete_completed_dumps", "false"}});
        const std::string name = Crash(kCid1);
        const std::string dump = CrashFolder(kCid1) + "/worker.4242.dmp";
        EXPECT_EQ(Scan(), std::vector<std::string>{name});
        qortest::StdoutOf([&] { PackageManager({TPath(Dumps())}, TPath(Data())).ZipPackage(*Load(name)); });
        // A copy with the dump's time, put in its place under the dump's name.
        struct stat before {};
        ASSERT_EQ(::stat(dump.c_str(), &before), 0);
        ASSERT_EQ(qortest::ReadFile(dump).size(), c.bytes.size());
        qortest::WriteFile(dump + ".copy", c.bytes);
        const timespec times[2] = {before.st_mtim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dump + ".copy").c_str(), times, 0), 0);
        std::filesystem::rename(dump + ".copy", dump);

        if (c.unreadable)
            fs.unreadable = "worker.4242.dmp";
        const std::vector<std::string> expected =
            c.packagedAgain ? std::vector<std::string>{name, name + ".2"} : std::vector<std::string>{name};
        EXPECT_EQ(Scan(), expected);
        UseConfig();
        Load(name)->SetUploadStatus(UploadStatus::Complete);
        if (c.unreadable) {
            std::string log;
            EXPECT_TRUE(Scan(false, &log).empty());
            EXPECT_NE(log.find("Package '" + name + "' is not deleted now: whether its file '" + dump +
                               "' is still as the package took it cannot be told now."),
                      std::string::npos)
                << log;
            EXPECT_EQ(StatesOf(name), std::vector<std::string>{"complete"});
            EXPECT_TRUE(std::filesystem::exists(dump));
            fs.unreadable.clear();
        }
        Scan();
        EXPECT_EQ(std::filesystem::exists(dump), c.packagedAgain);
        std::filesystem::remove_all(CrashFolder(kCid1));
        for (const std::string& file : qortest::FileNames(Data()))
            std::filesystem::remove(Data() + "/" + file);
    }
}

// A package's state file lists every file of its crash with what its zip took of each: for a
// crash folder of thousands of files it outgrows the size other records may have, and is
// still read back, not set aside (which would package and send the crash again).
TEST_F(Manager, AStateFileListingThousandsOfFilesIsReadBack)
{
    const auto [name, manifest] = EarlierCrash(kCid1);
    std::string deep = CrashFolder(kCid1);
    for (char level : {'a', 'b', 'c', 'd', 'e'})
        deep += "/" + std::string(240, level);
    Json::Value accepted = Json::Value::array();
    for (int i = 0; accepted.size() * 1400 <= JsonFileSerializedObject::kMaxRecordBytes; ++i)
        accepted.push_back({{"filename", deep + "/worker.4242.n" + std::to_string(i) + ".log"},
                            {"type", "ErrorLog"},
                            {"size", 7},
                            {"last-write-time", "2024-05-01T10:00:00Z"},
                            {"upload-permission", "Allowed"},
                            {"last-write-time-ns", 1714557600123456789},
                            {"inode", 123456789},
                            {"zipped", {{"size", 7}, {"last-write-time-ns", 1714557600123456789}, {"inode", 123456789}}}});
    const Json::Value state = {{"package-name", name},
                               {"package-type", "crash-package"},
                               {"local-package-id", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
                               {"remote-package-id", ""},
                               {"package-data-files", {{"manifest-file", manifest}}},
                               {"upload-status", "PendingRetry"},
                               {"upload-results", Json::Value::array()},
                               {"accepted-files", accepted}};
    const std::string file = Put(Data() + "/" + name + ".crash-package.pendingretry", Json::Write(state));
    ASSERT_GT(std::filesystem::file_size(file), JsonFileSerializedObject::kMaxRecordBytes);

    std::string log;
    EXPECT_EQ(Scan(false, &log), std::vector<std::string>{name});
    EXPECT_EQ(log.find("could not be read"), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(Load(name)->GetAcceptedFiles().size(), accepted.size());
}

// A status word this version does not know (a newer version's, or none) costs a warning that
// names the file, and the package is handled as the status its file name carries.
TEST_F(Manager, AStatusWordThisVersionDoesNotKnowIsTakenFromTheFileName)
{
    UseConfig({{"servercrashupload.delete_completed_dumps", "false"}});
    const struct {
        const char* holds;
        const char* named;
        const char* after;
        int resultsAfter;
        bool returned;
    } table[] = {
        {"Uploading", "pendingretry", "pendingretry", 1, true},
        {"", "pendingretry", "pendingretry", 1, true},
        {"Uploading", "started", "pendingretry", 2, true}, // an attempt that did not end: counted
        {"Uploading", "complete", "complete", 1, false},
    };
    std::vector<std::string> expected;
    std::string log;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const auto [name, manifest] = EarlierCrash(std::string(31, 'e') + std::to_string(i), "p" + std::to_string(i));
        names.push_back(name);
        State(name, table[i].holds, 1, manifest);
        std::filesystem::rename(Data() + "/" + name + ".crash-package." + Word(table[i].holds),
                                Data() + "/" + name + ".crash-package." + table[i].named);
        if (table[i].returned)
            expected.push_back(name);
    }
    EXPECT_EQ(Scan(false, &log), expected);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& row = table[i];
        SCOPED_TRACE(std::string("'") + row.holds + "' named " + row.named);
        EXPECT_EQ(StatesOf(names[i]), std::vector<std::string>{row.after});
        EXPECT_EQ(StateJson(names[i], row.after)["upload-results"].size(), std::size_t(row.resultsAfter));
        const std::string file = Data() + "/" + names[i] + ".crash-package." + row.named;
        EXPECT_NE(log.find("State file '" + file + "' holds the upload status '" + row.holds +
                           "', which this version does not know"),
                  std::string::npos)
            << log;
    }
}

// A file left where it is on purpose is reported by the first scan that meets it and passed
// over by later ones; a crash of such files alone is no crash to them. The record of what was
// reported names only files that are still there, and goes when it names none.
TEST_F(Manager, AFileLeftOnPurposeIsReportedOnceAndForgottenWhenItGoes)
{
    const std::string notes = Put(Dumps() + "/notes.json", "{}");
    Put(CrashFolder(kCid3) + "/lonely.99.log", "log");
    const std::string unsupported = "File is not a supported crash artifact file: '" + notes + "'.";
    const std::string noPrimary = "Error occurred when trying to create upload package with PackageName = 'lonely.99." + kCid3;
    std::string log;
    EXPECT_TRUE(Scan(false, &log).empty());
    EXPECT_NE(log.find(unsupported), std::string::npos) << log;
    EXPECT_NE(log.find(noPrimary), std::string::npos) << log;
    for (int run = 0; run < 2; ++run) {
        EXPECT_TRUE(Scan(false, &log).empty());
        EXPECT_EQ(log.find(unsupported), std::string::npos) << log;
        EXPECT_EQ(log.find(noPrimary), std::string::npos) << log;
    }
    EXPECT_EQ(qortest::FileNames(Data()), std::vector<std::string>{"leftover-files.json"});

    // Another file of the crash is news: the crash is reported again.
    Put(CrashFolder(kCid3) + "/lonely.99.txt", "more");
    EXPECT_TRUE(Scan(false, &log).empty());
    EXPECT_NE(log.find(noPrimary), std::string::npos) << log;

    std::filesystem::remove(notes);
    std::filesystem::remove_all(CrashFolder(kCid3));
    Scan();
    EXPECT_EQ(qortest::FileNames(Data()), std::vector<std::string>{});
}

// The record of what was left stays far below what a record may hold, however many files are
// left: a crash of too many files to name is named itself, and its files, new ones included,
// are passed over with it. The record is written only when what it names changes, and what
// a run killed while writing it left beside it goes with the next run.
TEST_F(Manager, TheRecordOfFilesLeftStaysSmallAndIsWrittenOnlyWhenItChanges)
{
    std::string deep = CrashFolder(kCid3);
    for (char level : {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'})
        deep += "/" + std::string(250, level);
    for (int i = 0; i < 600; ++i)
        Put(deep + "/lonely.99.n" + std::to_string(i) + ".log", "log");
    const std::string record = Data() + "/leftover-files.json";
    const std::string killed = Put(record + ".tmp-0123456789abcdef0123456789abcdef", "{\"fi");
    const std::string noPrimary = "Error occurred when trying to create upload package with PackageName = 'lonely.99." + kCid3;
    std::string log;
    EXPECT_TRUE(Scan(false, &log).empty());
    EXPECT_NE(log.find(noPrimary), std::string::npos) << log.substr(0, 2000);
    EXPECT_FALSE(std::filesystem::exists(killed));
    ASSERT_TRUE(std::filesystem::exists(record));
    EXPECT_LE(std::filesystem::file_size(record), LeftoverFiles::kMaxBytes);
    const auto written = std::filesystem::last_write_time(record);

    Put(deep + "/lonely.99.more.log", "more");
    for (int run = 0; run < 2; ++run) {
        EXPECT_TRUE(Scan(false, &log).empty());
        EXPECT_EQ(log.find(noPrimary), std::string::npos) << log.substr(0, 2000);
        EXPECT_EQ(std::filesystem::last_write_time(record), written);
    }
    std::filesystem::remove_all(CrashFolder(kCid3));
    Scan();
    EXPECT_EQ(qortest::FileNames(Data()), std::vector<std::string>{});
}
