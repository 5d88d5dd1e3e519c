// qorpackagetool: runs the crash reporter's package manager on its own, for tests.
//
//   qorpackagetool --config FILE [--log FILE] [--upload-full-dumps] COMMAND [PACKAGE...]
//
// scan     settles the previous run's packages, packages new crashes and prints the
//          packages pending upload
// zip      as scan, then for each pending package (or each one named): status
//          Started and its zip, as an upload attempt begins
// cleanup  as zip, then status Complete and the clean-up that follows a successful
//          upload
//
// Prints one JSON object per package handled. Exit status 0 on success, 1 when the
// run fails, 2 for a bad command line.

#include "Config.h"
#include "CrashPackage.h"
#include "Logger.h"
#include "PackageManager.h"
#include "qorsys/QorvaneException.h"

#include <cstdio>
#include <exception>
#include <set>
#include <string>
#include <vector>

using namespace QorErrorReporting;

namespace {

const char* const kUsage =
    "usage: qorpackagetool --config FILE [--log FILE] [--upload-full-dumps] scan|zip|cleanup [PACKAGE...]\n";

struct Options {
    std::string config;
    std::string log;
    bool uploadFullDumps = false;
    std::string command;
    std::set<std::string> packages;
};

bool Parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--config" || arg == "--log") && i + 1 < argc)
            (arg == "--config" ? options.config : options.log) = argv[++i];
        else if (arg == "--upload-full-dumps")
            options.uploadFullDumps = true;
        else if (options.command.empty() && (arg == "scan" || arg == "zip" || arg == "cleanup"))
            options.command = arg;
        else if (!options.command.empty() && arg.rfind("--", 0) != 0)
            options.packages.insert(arg);
        else
            return false;
    }
    return !options.config.empty() && !options.command.empty();
}

void Print(const CrashPackage& package)
{
    Json::Value files = Json::Value::array();
    try {
        for (const TPath& file : package.GetFiles())
            files.push_back(file.ToUtf8());
    } catch (const QorvaneException&) {
        files = nullptr; // no manifest
    }
    Json::Value line = Json::Value::object();
    line["package"] = package.GetPackageName().toStdString();
    line["status"] = Package::ConvertUploadStatusToString(package.GetUploadStatus()).toStdString();
    line["state-file"] = package.GetFilePath().ToUtf8();
    line["files"] = std::move(files);
    line["zip"] = package.IsZipped() ? Json::Value(package.GetDataFilePath(PackageDataFile::ZippedPackageFile).ToUtf8())
                                     : Json::Value();
    const std::string text = Json::Write(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

int Run(const Options& options)
{
    Config* config = Config::GetInstance();
    config->Initialize(TPath(options.config));
    const TPath log = options.log.empty() ? config->LogDirectory() / TPath(u"qorpackagetool.txt") : TPath(options.log);
    Logger::StartLogging(log, 0);
    Logger::SetContext(u"crash-reporting");

    PackageManager manager(config->CrashDumpDirectories(), config->DataDirectory());
    manager.SetUploadFullDumps(options.uploadFullDumps);
    for (const auto& package : manager.GetPackagesPendingUpload()) {
        if (options.command != "scan" &&
            (options.packages.empty() || options.packages.count(package->GetPackageName().toStdString()))) {
            package->SetUploadStatus(UploadStatus::Started);
            if (!package->IsZipped())
                manager.ZipPackage(*package);
            if (options.command == "cleanup") {
                package->SetUploadStatus(UploadStatus::Complete);
                manager.CleanupPackage(*package);
            }
        }
        Print(*package);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!Parse(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    int status = 1;
    try {
        status = Run(options);
    } catch (const QorvaneException& e) {
        Logger::Log(TLog::Error, e.CollateMessagesForLog());
        std::fprintf(stderr, "qorpackagetool: %s\n", e.CollateMessagesForLog().toStdString().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qorpackagetool: %s\n", e.what());
    }
    Logger::StopLogging();
    return status;
}
