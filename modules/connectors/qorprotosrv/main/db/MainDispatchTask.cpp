/*
 * Holds a callback text until the task executes, then runs the dispatch loop on it.
 */
#include "MainDispatchTask.h"

#include "MainDispatchLoop.h"

MainDispatchTask::MainDispatchTask(const TString& callback) : m_callback(callback)
{
}

MainDispatchTask::~MainDispatchTask() = default;

void MainDispatchTask::ExecuteImpl()
{
    // Blocks until the client ends; errors leave uncaught.
    MainDispatchLoop(m_callback, true);
}
