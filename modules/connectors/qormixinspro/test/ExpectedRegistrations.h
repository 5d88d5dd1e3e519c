/*
 * Supplies the expected registrations as rows of plain data and function pointers, so that tests
 * can create, wrap and recognize every delegate class in a loop without naming it. Registrations()
 * gives all rows in the order in which classes must be registered; DelegateClasses() reduces them
 * to one row per class for tests that do not care about names. The conditions are only labels
 * here, and the test that uses them evaluates them.
 */
#pragma once
// The registration table as the product defines it, written out once for the tests:
// every class name in order, its delegate class and when it is registered.

#include "infrastructure/ProviderDelegates.h"

#include <string>
#include <vector>

namespace expected {

// Each On/Off pair is complementary, so exactly one of its two rows applies under any settings. A
// new value also needs a case in Settings::Holds of the registration test.
enum class When {
    Always,
    AthenaBaseOn,      // local 0x1054FE36
    AthenaBaseOff,
    RemoteS3OrTest,    // remote 0xE75D799C, or test mode
    HiveOrTest,        // local 0x82A38AB5, or test mode
    RedshiftBaseOn,    // local 0xB7407EE4
    RedshiftBaseOff,
    KVSOrTest,         // local 0x63004DBB, or test mode
};

// The two function pointers hide the concrete delegate type, so rows of different classes fit in
// one vector.
struct Registration {
    // Points at a string literal, which lives as long as the program, so rows can be copied
    // freely.
    const char16_t* className;
    // Serves as the key of a class: DelegateClasses compares it, and AnswersAuthOptions looks it
    // up in the authentication tables, so both tables must spell it alike.
    std::string delegateClass;
    Connect::ProviderPtr (*make)(Connect::ProviderPtr wrapped);
    bool (*isDelegate)(const Connect::Provider* provider);
    When when;
};

// Instantiating this per class gives constructors of different types one common signature that a
// row can store.
template <typename D>
Connect::ProviderPtr Make(Connect::ProviderPtr wrapped)
{
    return makeRefCnt<D>(std::move(wrapped));
}
// A null pointer gives false. The delegate classes are final, so a match means exactly this class
// and not something derived from it.
template <typename D>
bool IsA(const Connect::Provider* p)
{
    return dynamic_cast<const D*>(p) != nullptr;
}

// The class name is turned into text without its namespace, while the code refers to it as
// Connect::Delegate. For netezza, delegateClass is therefore "NetezzaProviderDelegate".
#define ROW(name, Delegate, when) \
    {name, #Delegate, &Make<Connect::Delegate>, &IsA<Connect::Delegate>, When::when}

// Built at the first call and shared by all callers. The order of the rows is part of the
// expectation, because the registration test compares it with the registry's order.
inline const std::vector<Registration>& Registrations()
{
    static const std::vector<Registration> rows = {
        ROW(u"netezza", NetezzaProviderDelegate, Always),
        ROW(u"athena_base", AthenaProviderDelegate, AthenaBaseOn),
        ROW(u"athena", AthenaProviderDelegate, AthenaBaseOff),
        ROW(u"amazon-s3", AmazonS3ProviderDelegate, RemoteS3OrTest),
        ROW(u"googlebigquery", GoogleBigQueryProviderDelegate, Always),
        ROW(u"aurora", AuroraProviderDelegate, Always),
        ROW(u"awshadoophive", AWSEMRProviderDelegate, Always),
        ROW(u"chaos", ChaosProviderDelegate, Always),
        ROW(u"hadoophive", ClouderaHiveProviderDelegate, Always),
        ROW(u"composite", CompositeProviderDelegate, Always),
        ROW(u"denormalized-cube", CubeDenormProviderDelegate, Always),
        ROW(u"db2", DB2ProviderDelegate, Always),
        ROW(u"jdbc", DefaultJDBCProviderDelegate, Always),
        ROW(u"mysql_odbc", MySQLBaseODBCProviderDelegate, Always),
        ROW(u"odbc", DefaultODBCProviderDelegate, Always),
        ROW(u"denodo", DenodoProviderDelegate, Always),
        ROW(u"drill", DrillProviderDelegate, Always),
        ROW(u"essbase", EssbaseProviderDelegate, Always),
        ROW(u"exasolution", EXASolutionProviderDelegate, Always),
        ROW(u"googlecloudsql", GoogleCloudSQLProviderDelegate, Always),
        ROW(u"greenplum", GreenplumProviderDelegate, Always),
        ROW(u"saphana", HanaProviderDelegate, Always),
        ROW(u"hive", HiveProviderDelegate, HiveOrTest),
        ROW(u"hortonworkshadoophive", HortonWorksProviderDelegate, Always),
        ROW(u"maprhadoophive", MapRProviderDelegate, Always),
        ROW(u"marklogic", MarkLogicProviderDelegate, Always),
        ROW(u"monetdb", MonetDBProviderDelegate, Always),
        ROW(u"mysql", MySQLProviderDelegate, Always),
        ROW(u"oracle", OracleProviderDelegate, Always),
        ROW(u"postgres", PostgreSQLProviderDelegate, Always),
        ROW(u"presto", PrestoProviderDelegate, Always),
        ROW(u"progressopenedge", ProgressOpenEdgeProviderDelegate, Always),
        ROW(u"redshift_base", RedShiftProviderDelegate, RedshiftBaseOn),
        ROW(u"redshift", RedShiftProviderDelegate, RedshiftBaseOff),
        ROW(u"sapbw", SapBWProviderDelegate, Always),
        ROW(u"sharepoint", SharepointListsProviderDelegate, Always),
        ROW(u"snowflake", SnowflakeProviderDelegate, Always),
        ROW(u"spark", SparkProviderDelegate, Always),
        ROW(u"splunk", SplunkProviderDelegate, Always),
        ROW(u"sqlserver", SQLServerProviderDelegate, Always),
        ROW(u"sybasease", SybaseASEProviderDelegate, Always),
        ROW(u"sybaseiq", SybaseIQProviderDelegate, Always),
        ROW(u"vrex", VREXProviderDelegate, Always),
        ROW(u"vectorwise", VectorWiseProviderDelegate, Always),
        ROW(u"vertica", VerticaProviderDelegate, Always),
        ROW(u"bigquery", BigQueryProviderDelegate, Always),
        ROW(u"google-analytics", GoogleAnalyticsProviderDelegate, Always),
        ROW(u"zandor", ZandorProviderDelegate, Always),
        ROW(u"kvs", KVSProviderDelegate, KVSOrTest),
        ROW(u"kvsreference", KVSReferenceProviderDelegate, KVSOrTest),
    };
    return rows;
}

#undef ROW

// One row per delegate class (48), in table order.
inline std::vector<Registration> DelegateClasses()
{
    // The first row of a class wins: of the 50 rows, athena and redshift are dropped because
    // athena_base and redshift_base already stand for their delegates, which leaves 48. The kept
    // `when` is therefore that of the base name. Comparing each row with all kept ones is
    // quadratic, which does not matter at this size.
    std::vector<Registration> unique;
    for (const Registration& r : Registrations()) {
        bool seen = false;
        for (const Registration& u : unique)
            seen = seen || u.delegateClass == r.delegateClass;
        if (!seen)
            unique.push_back(r);
    }
    return unique;
}

} // namespace expected
