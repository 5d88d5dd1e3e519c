#pragma once
// Sources of data tuples. A tuple source asks the installed factory for the record
// source of its metadata (the query core installs it at start-up).

#include "qorsys/TString.h"

#include <functional>
#include <memory>
#include <vector>

// The records that describe a tuple source's columns.
class IMetadataRecordSource {
public:
    virtual ~IMetadataRecordSource() = default;
    // One text per column: its name.
    virtual std::vector<TString> GetColumnNames() const = 0;
};

class TupleSource {
public:
    using MetadataRecordSourceFactory = std::function<std::unique_ptr<IMetadataRecordSource>(TupleSource&)>;

    explicit TupleSource(std::vector<TString> columns = {}) : m_columns(std::move(columns)) {}
    const std::vector<TString>& GetColumns() const { return m_columns; }

    static void SetMetadataRecordSourceFactory(MetadataRecordSourceFactory factory);
    // The source's metadata records; null when no factory is installed.
    std::unique_ptr<IMetadataRecordSource> MakeMetadataRecordSource();

private:
    std::vector<TString> m_columns;
};
