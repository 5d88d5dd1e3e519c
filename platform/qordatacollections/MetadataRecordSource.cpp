/*
 * Builds a record source for the given tuple source and hands its ownership to the caller.
 */
#include "qordatacollections/MetadataRecordSource.h"

std::unique_ptr<IMetadataRecordSource> MakeMetadataRecordSource(TupleSource& source)
{
    return std::make_unique<MetadataRecordSource>(source);
}
