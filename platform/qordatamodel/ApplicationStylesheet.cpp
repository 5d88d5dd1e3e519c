/*
 * Leaves one entry in the start-up trace when the stylesheet is created and one when it is
 * destroyed.
 */
#include "qordatamodel/ApplicationStylesheet.h"

#include "qorsys/StartupTrace.h"

ApplicationStylesheet::ApplicationStylesheet()
{
    StartupTrace::Record("+ ApplicationStylesheet");
}

ApplicationStylesheet::~ApplicationStylesheet()
{
    StartupTrace::Record("- ApplicationStylesheet");
}
