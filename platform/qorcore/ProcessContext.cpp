/*
 * Records one startup trace entry when the object is made and another when it is destroyed.
 */
#include "qorcore/ProcessContext.h"

#include "qorsys/StartupTrace.h"

ProcessContext::ProcessContext()
{
    StartupTrace::Record("+ ProcessContext");
}

ProcessContext::~ProcessContext()
{
    StartupTrace::Record("- ProcessContext");
}
