/*
 * Wraps the provider that the registration context holds for a connection class in a delegate type
 * and registers the result under the same class name. Populate installs one static registration
 * object with the platform, and that object's RegisterAll runs the table in Register from top to
 * bottom. Flags and test mode are read as the table reaches them, and an exception from a step
 * ends the run without undoing the entries already made.
 */
#include "infrastructure/ConnectProRegister.h"

#include "infrastructure/ProviderDelegates.h"
#include "qorcore/AppConfig.h"
#include "qorcore/RemoteFeatureFlags.h"
#include "qorcoredata/FeatureFlags.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/StartupTrace.h"

namespace Connect::Pro {

namespace {

// Local flags (FeatureFlagTable.def).
constexpr FeatureFlagId kAthenaBaseConnectionClass = 0x1054FE36;
// Like the Athena flag above, this one only selects between two class names; the Hive and KVS
// flags below decide whether their classes are registered at all.
constexpr FeatureFlagId kRedshiftBaseConnectionClass = 0xB7407EE4;
constexpr FeatureFlagId kHiveConnectionClass = 0x82A38AB5;
constexpr FeatureFlagId kKVSConnectionClasses = 0x63004DBB;
// Remote flag that registers "amazon-s3" outside test mode.
constexpr FeatureFlagId kAmazonS3ConnectionClass = 0xE75D799C;

bool TestMode()
{
    return AppConfig::GetInstance().GetTestMode();
}

// The local flag is asked first, test mode only when it is off.
bool LocalOrTestMode(FeatureFlagId id)
{
    return FeatureFlags::IsOn(id) || TestMode();
}

// Looks up and registers under the same name, so the context must hold the class's provider
// beforehand. The delegate is built before RegisterProvider is reached; if its constructor refuses
// a null provider, nothing is registered for that class.
template <typename Delegate>
void Add(IRegistrationContext& context, const TString& className)
{
    ProviderPtr delegate = makeRefCnt<Delegate>(context.GetProvider(className));
    context.RegisterProvider(className, std::move(delegate));
}

} // namespace

void Register(IRegistrationContext& context)
{
    {
        // Checked here instead of through Add, so that a missing provider raises this step's own
        // error and not the delegate constructor's. Being the first step, it fails before anything
        // is registered.
        ProviderPtr prov = context.GetProvider(u"netezza");
        if (!prov)
            ThrowLogicException("ConnectProRegister", 857, u"prov", QorErrorsError::LogicAssert_0xA8A30477());
        context.RegisterProvider(u"netezza", makeRefCnt<NetezzaProviderDelegate>(std::move(prov)));
    }
    // One of the two names is looked up and registered, never both: with the flag on,
    // "athena_base" gets the delegate and this table leaves "athena" alone. Test mode has no
    // influence on the choice.
    Add<AthenaProviderDelegate>(context, FeatureFlags::IsOn(kAthenaBaseConnectionClass) ? u"athena_base" : u"athena");
    // When the flag and test mode are both off, the name is not even looked up, so a missing
    // provider for it cannot end the table.
    if (RemoteFeatureFlags::IsOn(kAmazonS3ConnectionClass) || TestMode())
        Add<AmazonS3ProviderDelegate>(context, u"amazon-s3");
    Add<GoogleBigQueryProviderDelegate>(context, u"googlebigquery");
    Add<AuroraProviderDelegate>(context, u"aurora");
    Add<AWSEMRProviderDelegate>(context, u"awshadoophive");
    Add<ChaosProviderDelegate>(context, u"chaos");
    Add<ClouderaHiveProviderDelegate>(context, u"hadoophive");
    Add<CompositeProviderDelegate>(context, u"composite");
    Add<CubeDenormProviderDelegate>(context, u"denormalized-cube");
    Add<DB2ProviderDelegate>(context, u"db2");
    Add<DefaultJDBCProviderDelegate>(context, u"jdbc");
    Add<MySQLBaseODBCProviderDelegate>(context, u"mysql_odbc");
    Add<DefaultODBCProviderDelegate>(context, u"odbc");
    Add<DenodoProviderDelegate>(context, u"denodo");
    Add<DrillProviderDelegate>(context, u"drill");
    Add<EssbaseProviderDelegate>(context, u"essbase");
    Add<EXASolutionProviderDelegate>(context, u"exasolution");
    Add<GoogleCloudSQLProviderDelegate>(context, u"googlecloudsql");
    Add<GreenplumProviderDelegate>(context, u"greenplum");
    Add<HanaProviderDelegate>(context, u"saphana");
    if (LocalOrTestMode(kHiveConnectionClass))
        Add<HiveProviderDelegate>(context, u"hive");
    Add<HortonWorksProviderDelegate>(context, u"hortonworkshadoophive");
    Add<MapRProviderDelegate>(context, u"maprhadoophive");
    Add<MarkLogicProviderDelegate>(context, u"marklogic");
    Add<MonetDBProviderDelegate>(context, u"monetdb");
    Add<MySQLProviderDelegate>(context, u"mysql");
    Add<OracleProviderDelegate>(context, u"oracle");
    Add<PostgreSQLProviderDelegate>(context, u"postgres");
    Add<PrestoProviderDelegate>(context, u"presto");
    Add<ProgressOpenEdgeProviderDelegate>(context, u"progressopenedge");
    Add<RedShiftProviderDelegate>(context,
                                  FeatureFlags::IsOn(kRedshiftBaseConnectionClass) ? u"redshift_base" : u"redshift");
    Add<SapBWProviderDelegate>(context, u"sapbw");
    Add<SharepointListsProviderDelegate>(context, u"sharepoint");
    Add<SnowflakeProviderDelegate>(context, u"snowflake");
    Add<SparkProviderDelegate>(context, u"spark");
    Add<SplunkProviderDelegate>(context, u"splunk");
    Add<SQLServerProviderDelegate>(context, u"sqlserver");
    Add<SybaseASEProviderDelegate>(context, u"sybasease");
    Add<SybaseIQProviderDelegate>(context, u"sybaseiq");
    Add<VREXProviderDelegate>(context, u"vrex");
    Add<VectorWiseProviderDelegate>(context, u"vectorwise");
    Add<VerticaProviderDelegate>(context, u"vertica");
    Add<BigQueryProviderDelegate>(context, u"bigquery");
    Add<GoogleAnalyticsProviderDelegate>(context, u"google-analytics");
    Add<ZandorProviderDelegate>(context, u"zandor");
    // One condition covers both names. With test mode on, this block, "hive" and "amazon-s3" add
    // four classes to the 44 unconditional ones, giving 48.
    if (LocalOrTestMode(kKVSConnectionClasses)) {
        Add<KVSProviderDelegate>(context, u"kvs");
        Add<KVSReferenceProviderDelegate>(context, u"kvsreference");
    }
}

} // namespace Connect::Pro

void RegisterProDataSources::Populate()
{
    // Needs a name: an unnamed temporary would be destroyed at the end of this statement instead
    // of when Populate returns.
    StartupTrace::Scope trace("RegisterProDataSources::Populate");
    // Constructed on the first call and kept until the process exits, so the pointer stored below
    // stays valid after Populate returns, and later calls store the same address.
    static RegisterProDataSources s_extraDataSources;
    RegisterDataSources::extraDataSources = &s_extraDataSources;
    RegisterDataSources::RegisterDataSourceOptions();
}

bool RegisterProDataSources::RegisterAll(Connect::IRegistrationContext& context)
{
    Connect::Pro::Register(context);
    // Reached only when the whole table has run; a failure leaves as an exception, never as false.
    return true;
}
