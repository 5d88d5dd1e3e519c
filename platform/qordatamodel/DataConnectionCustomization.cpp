/*
 * Holds one process-wide flag for each of two set-up steps and traces a step the first time it is
 * called.
 */
#include "qordatamodel/DataConnectionCustomization.h"

#include "qorsys/StartupTrace.h"

#include <atomic>

namespace {
std::atomic<bool> g_customizationsLoaded{false};
std::atomic<bool> g_modelerSetUp{false};
} // namespace

void DataConnectionCustomization::LoadCustomizationFiles()
{
    // exchange sets the flag and returns its old value in one atomic step, so of several threads
    // only one records.
    if (!g_customizationsLoaded.exchange(true))
        StartupTrace::Record("+ DataConnectionCustomizations");
}

bool DataConnectionCustomization::AreCustomizationFilesLoaded()
{
    return g_customizationsLoaded;
}

void SetupAutomaticDataModeler()
{
    if (!g_modelerSetUp.exchange(true))
        StartupTrace::Record("+ AutomaticDataModeler");
}

bool IsAutomaticDataModelerSetUp()
{
    return g_modelerSetUp;
}
