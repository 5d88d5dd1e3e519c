/*
 * Keeps one process-wide factory behind a mutex and makes metadata record sources with it.
 */
#include "qorcore/TupleSource.h"

#include "qorsys/StartupTrace.h"

#include <mutex>

namespace {
std::mutex g_mutex;
TupleSource::MetadataRecordSourceFactory g_factory;
} // namespace

void TupleSource::SetMetadataRecordSourceFactory(MetadataRecordSourceFactory factory)
{
    // Tested before the move, which leaves `factory` in an unspecified state.
    const bool installed = static_cast<bool>(factory);
    {
        std::lock_guard lock(g_mutex);
        g_factory = std::move(factory);
    }
    StartupTrace::Record(installed ? "+ MetadataRecordSourceFactory" : "- MetadataRecordSourceFactory");
}

std::unique_ptr<IMetadataRecordSource> TupleSource::MakeMetadataRecordSource()
{
    MetadataRecordSourceFactory factory;
    {
        std::lock_guard lock(g_mutex);
        // The copy is called after the lock is released, so a factory may install another one
        // without deadlock.
        factory = g_factory;
    }
    return factory ? factory(*this) : nullptr;
}
