#pragma once
// The value and interface types that provider operations take and return. The
// connectivity layer defines what they do; code that implements a provider only
// passes them on, so most are deliberately small.

#include "qorcoredata/AttributeMap.h"
#include "qorcoredata/VersionNumber.h"
#include "qorsys/RefCount.h"

#include <vector>

// An open connection to a data source.
class IDataConnection : public RefCntObject {
public:
    // The value of a connection attribute ("class" holds the connection class name);
    // empty when the attribute is not set.
    virtual TString GetAttribute(const TString& name) const = 0;
};

// A session with a database server.
class IProtocol : public RefCntObject {};

// A data source of a workbook.
class IDataSource : public RefCntObject {};

// The configuration of a data source's connection.
class DSConnectionConfig : public RefCntObject {};

// The SQL dialect of a database version.
class IBaseDialect {
public:
    virtual ~IBaseDialect() = default;
};

// Facts about a data source, for building its connection configuration.
class DataSourceInfoProvider {
public:
    virtual ~DataSourceInfoProvider() = default;
};

// Receives the properties of a connection for display.
class IConnectionPropertyFormatter {
public:
    virtual ~IConnectionPropertyFormatter() = default;
};

// Receives a connection for saving.
class IDataConnectionFormatter {
public:
    virtual ~IDataConnectionFormatter() = default;
};

// A text collation by name ("LROOT", "binary"); the default collation has no name.
struct Collation {
    TString name;
    bool operator==(const Collation&) const = default;
};

// A table name with its qualifiers, outermost first (database, schema, table).
struct QualifiedName {
    std::vector<TString> parts;
};

// An element of a saved document: its tag and attributes.
struct DOMElement {
    TString tag;
    AttributeMap attributes;
};

// Where and how a document is being written.
struct XMLOutputContext {};

// How a workbook is being saved; the values are the platform's numbers.
enum class SaveType : int {};
