#pragma once
// The query-runner base: drives a query runner's process. Run calls the runner's
// start hook (InitImpl), then the query work, then its stop hook (StopImpl).
//
// The query work on this platform is the data-source registration, and, when the
// option AllDataConnections is set, the listing of the registered connection
// classes on standard output, one per line in registration order.

#include <memory>
#include <string>
#include <vector>

// What the base keeps for the runner during the query work; the stop hook releases it.
class QueryCliWorkspace {
public:
    QueryCliWorkspace();
    virtual ~QueryCliWorkspace();
    QueryCliWorkspace(const QueryCliWorkspace&) = delete;
    QueryCliWorkspace& operator=(const QueryCliWorkspace&) = delete;
};

class QorQueryCliRunnerBase {
public:
    QorQueryCliRunnerBase();
    virtual ~QorQueryCliRunnerBase();
    QorQueryCliRunnerBase(const QorQueryCliRunnerBase&) = delete;
    QorQueryCliRunnerBase& operator=(const QorQueryCliRunnerBase&) = delete;

    // InitImpl; a non-zero result is returned as it is, without StopImpl. Otherwise the
    // query work, StopImpl and 0. An exception from InitImpl or the query work is
    // printed to standard error, StopImpl still runs, and the result is -1. Never
    // reports a failure as 0.
    int Run(int argc, char** argv);

protected:
    virtual int InitImpl(int argc, char** argv) = 0;
    virtual void StopImpl() = 0;

    // Applies local feature flags named by application options ("-DName=Value", the
    // name or its hex id; no value means on).
    void StartFeatureFlags();
    // Prepares the user's repository: its language follows the user interface's.
    void SetupRepository();

    // The object the base keeps for the runner; empty outside the query work.
    std::unique_ptr<QueryCliWorkspace> m_workspace;

private:
    void DoQueryWork();
};
