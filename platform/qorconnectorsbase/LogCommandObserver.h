#pragma once
// Logs every command that a session sends to a data source, at detail severity.

#include "qorcore/ISessionObserver.h"

class LogCommandObserver : public ISessionObserver {
public:
    // The process's one observer; never destroyed.
    static LogCommandObserver* Singleton();
    void OnCommand(const TString& command) override;

private:
    LogCommandObserver() = default;
};
