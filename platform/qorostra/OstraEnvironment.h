#pragma once
// The database engine's process environment and its API environment. The API
// environment is up from SetupOstraAPIEnvironment until StopOstraAPIEnvironment;
// stopping it when it is down does nothing.

#include "qorsys/TString.h"

// Sets the engine's directories: `engineDir` holds its programs, `workDir` its files
// (empty: the defaults of the installation).
void SetupOstraEnvironment(const TString& engineDir, const TString& workDir);
void SetupOstraAPIEnvironment();
void StopOstraAPIEnvironment();

class OstraEnvironment {
public:
    static bool IsSetUp();
    static bool IsAPIEnvironmentUp();
};

// Registers the engine's data-source kinds with the platform while it exists.
class QorOstraRegistrar {
public:
    // With `registerNow` false the registrar only prepares; nothing is registered.
    explicit QorOstraRegistrar(bool registerNow);
    ~QorOstraRegistrar();
    QorOstraRegistrar(const QorOstraRegistrar&) = delete;
    QorOstraRegistrar& operator=(const QorOstraRegistrar&) = delete;
    bool HasRegistered() const { return m_registered; }

private:
    bool m_registered;
};
