#pragma once
// The product's telemetry helper: collects usage events while started.

#include <mutex>

class TelemetryHelper {
public:
    static TelemetryHelper& GetInstance();
    // Starts collecting; `sendImmediately` sends each event as it comes instead of in
    // batches. Starting a started helper changes nothing.
    void Start(bool sendImmediately);
    // Stops collecting; safe when not started.
    void Shutdown();
    bool IsStarted() const;
    bool SendsImmediately() const;

private:
    mutable std::mutex m_mutex;
    bool m_started = false;
    bool m_sendImmediately = false;
};
