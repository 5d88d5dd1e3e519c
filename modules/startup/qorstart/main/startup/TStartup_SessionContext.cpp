#include "startup/TStartup.h"

#include "qorcore/AsyncTaskCancel.h"

void TStartup::StartCancelMgr()
{
    AsyncTask::Cancel::Create();
    RegisterShutdown(u"StopCancelMgr", &TStartup::StopCancelMgr);
}

void TStartup::StopCancelMgr()
{
    AsyncTask::Cancel::Set(nullptr);
}
