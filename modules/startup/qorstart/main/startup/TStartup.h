#pragma once
// The start-up steps. Each start function brings one facility up and registers its
// stop under the step's name with "Start" replaced by "Stop" on the process's
// shutdown stack; TStartup::Stop runs the stops newest first.

#include "qorcore/IPreferences.h"
#include "qorcoreplatform/TPath.h"
#include "qorsys/RefCount.h"
#include "qorsys/TString.h"

#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>

namespace Connect {
class Provider;
}
namespace Metrics {
class MetricsClient;
}
class ScopedMetricsMonitor;
class SessionContext;

class TStartup {
public:
    // The process's stack of stop callbacks; names are unique on it.
    class ShutdownStack {
    public:
        struct Callback {
            Callback(const char16_t* n, const std::function<void()>& f) : name(n), fn(f) {}
            TString name;
            std::function<void()> fn;
        };

        ShutdownStack() = default;
        // Unwinds: runs every callback, newest first, each removed after it returned.
        // A callback that throws ends the process (the destructor does not throw).
        ~ShutdownStack();
        ShutdownStack(const ShutdownStack&) = delete;
        ShutdownStack& operator=(const ShutdownStack&) = delete;

        // False, and the stack unchanged, when a callback of that name is on it already.
        bool Push(const char16_t* name, const std::function<void()>& fn);
        // Runs one callback, logging it; logs and rethrows what it throws.
        static void ExecuteCallback(const Callback& callback);

        const std::deque<Callback>& Callbacks() const { return m_callbacks; }

    private:
        std::deque<Callback> m_callbacks;
    };

    // Shutdown stack and stop sequence.
    static void RegisterShutdown(const char16_t* name, const std::function<void()>& fn);
    static void DisableShutdownRegistration();
    static void Stop();

    // Application configuration (AppConfig). The test variant lays directories out
    // relative to a build tree and switches the test flags on; the installed variant
    // lets the settings store override every directory.
    static void StartAppConfigForTests(bool edition);
    static void StartAppConfigForTests(const TString& repositoryDir, bool edition, bool spawnsOstra);
    static void StopAppConfigForTests();
    static void StartAppConfig();
    static void StopAppConfig();
    // Sets only the map-projection directory, from the protocol server's base path;
    // registers no stop.
    static void StartAppConfigForQorprotosrv(const TPath& base);
    static void StopAppConfigForQorprotosrv();

    // The process log.
    static void StartLogging(int argc, char** argv);
    static void StopLogging();
    static void StartLoggingForTests(int argc, char** argv);
    static void StopLoggingForTests();

    // Metrics: the manager's hooks, the client and the scoped monitor.
    static void StartMetrics(int argc, char** argv, void (*callback)(int));
    static void StopMetrics();
    static std::unique_ptr<Metrics::MetricsClient>& GetMetricsClient();
    static std::unique_ptr<ScopedMetricsMonitor>& GetScopedMetricsMonitor();
    static void InitializeMetricsClient(int argc, char** argv, void (*callback)(int));
    static void ResetMetricsClient();
    static void InitializeScopedMetricsMonitor();
    static void ResetScopedMetricsMonitor();
    // Terminate handler of the metrics library's threads.
    [[noreturn]] static void metrics_terminate();

    // Thread, process and session contexts, and cancellation.
    static void StartThreadContextWithoutSessionContext();
    static void StartThreadContext(SessionContext* session);
    static void StopThreadContext();
    static void StartCancelMgr();
    static void StopCancelMgr();
    static void StartSessionContext(bool first, bool second);
    static void StopSessionContext();
    static void StartSessionContextStaticNamespaces();
    static void StopSessionContextStaticNamespaces();

    // Data sources.
    using ProviderOverrides = std::unordered_map<TString, std::function<RefCntPtr<Connect::Provider>()>>;
    static void StartRegisterDataSources(bool internalOnly, const ProviderOverrides& overrides);
    static void StopRegisterDataSources();
    // The drivers' directory; registers no stop.
    static void StartDriverRepository();
    static void SetupDataSourcesEnvironmentVariables();
    static void StartExternalProtocol();
    static void StopExternalProtocol();
    static void StartOstra(const TString& first, const TString& second);
    static void StopOstra();
    static void StartOracle();
    static void StopOracle();
    static void StartVertica();
    static void StopVertica();
    // Does nothing and registers no stop.
    static void StartEssbase();
    static void StopEssbase();
    static void StartDataConnectionCustomizations();
    static void StopDataConnectionCustomizations();
    static void StartDataSources();
    static void StopDataSources();

    // Platform facilities.
    static void StartICU();
    static void StopICU();
    static void StartAssertHooks(bool first, bool second);
    static void StopAssertHooks();
    static void StartAsyncTask();
    static void StopAsyncTask();
    static void StartAutomaticDataModeler();
    static void StopAutomaticDataModeler();
    static void StartInitOnce();
    static void StopInitOnce();
    static void StartQueryCore();
    static void StopQueryCore();
    static void StartSpatialEngine();
    static void StopSpatialEngine();
    static void StartTSettings();
    static void StopTSettings();
    static void StartTelemetryHelper(bool flag);
    static void StopTelemetryHelper();

    // Qt: tunes the Qt application object, which must exist already (a logic
    // exception otherwise). The protocol server loads no fonts.
    static void StartQt();
    static void StopQt();
    static void StartResourceRegistrationCache();
    static void StopResourceRegistrationCache();
};

class IExternalProtocolServices;

namespace ObjectFactoryUtils {

// The protocol services object of module "QorMixins"; null when the object factory
// offers none. The caller does not own it.
IExternalProtocolServices* GetExternalProtocolServices();
// New preferences from module "QorData", told `useDefaults`. Throws the logic
// exception "prefs" when the factory offers none.
RefCntPtr<IPreferences> CreateIPreferences(bool useDefaults);

} // namespace ObjectFactoryUtils
