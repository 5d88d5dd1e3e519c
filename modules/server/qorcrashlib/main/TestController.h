#pragma once
// A hook for automated tests: holds the crash reporter at the start of an upload run
// until a test process connects to a local socket server of the configured name and
// sends exactly "continue". The socket is reachable by the same user only.

#include "qorsys/TString.h"

namespace QorErrorReporting {

class TestController {
public:
    // How long the controller waits for the test to connect, and then for its command.
    static constexpr int kWaitMs = 120000;

    // `serverName`: a path, or a name placed in the temporary directory.
    explicit TestController(const TString& serverName, int waitMs = kWaitMs);

    // Returns once the test has sent "continue"; throws QorvaneException when the server
    // cannot listen, nobody connects in time, nothing arrives in time, or anything else
    // arrives. The server and the connection are closed before it returns or throws.
    void AwaitInstructionFromTest();

private:
    TString m_serverName;
    int m_waitMs;
};

} // namespace QorErrorReporting
