#pragma once
// The metadata records of a tuple source: one record per column.

#include "qorcore/TupleSource.h"

class MetadataRecordSource : public IMetadataRecordSource {
public:
    explicit MetadataRecordSource(const TupleSource& source) : m_columns(source.GetColumns()) {}
    std::vector<TString> GetColumnNames() const override { return m_columns; }

private:
    std::vector<TString> m_columns;
};

// The factory that the query core installs on TupleSource.
std::unique_ptr<IMetadataRecordSource> MakeMetadataRecordSource(TupleSource& source);
