#pragma once

#include "qorcore/BackgroundTask.h"
#include "qorsys/TString.h"

// Serves one listen-mode client, on a background task of its own.
class MainDispatchTask : public BackgroundTask {
public:
    explicit MainDispatchTask(const TString& callback);
    ~MainDispatchTask() override;

    const TString& GetCallback() const { return m_callback; }

protected:
    void ExecuteImpl() override;

private:
    TString m_callback;
};
