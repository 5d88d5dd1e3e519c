#pragma once
// Makes a session's protocols track their connection state, so that a connection is
// opened only when a query first needs it (lazy connections).

class SessionContext;

class StateTrackingProtocolFactory {
public:
    // Sets the session up for state-tracking protocols: lazy connections on.
    static void SetupSessionContext(SessionContext& session);
    // Whether SetupSessionContext has run in this process.
    static bool IsSetUp();
};
