#pragma once
// The supported authentication options of the nineteen delegate classes that answer
// them themselves, as the product defines them, written out once for the tests.

#include "ExpectedRegistrations.h"

#include <algorithm>
#include <map>
#include <utility>

namespace expected {

using Entries = std::vector<std::pair<int, std::string>>;

struct AuthTable {
    std::string delegateClass;
    Connect::ProviderPtr (*make)(Connect::ProviderPtr wrapped);
    Entries always;
    // Offered to the viewer-credential rule, in this order.
    Entries viewer;
    // Option 15 "oauth" joins when this remote flag is on at the first call; 0: never.
    FeatureFlagId oauthFlag;
};

#define AUTH(Delegate, always, viewer, flag) {#Delegate, &Make<Connect::Delegate>, always, viewer, flag}

inline const std::vector<AuthTable>& AuthTables()
{
    const Entries hadoop = {{7, "0"}, {8, "1"}, {10, "2"}, {11, "3"}, {12, "6"}};
    const Entries hadoopWithoutViewer = {{7, "0"}, {10, "2"}, {11, "3"}, {12, "6"}};
    const Entries integratedOrPassword = {{9, "auth-integrated"}, {11, "username-password"}};
    static const std::vector<AuthTable> tables = {
        AUTH(AWSEMRProviderDelegate, hadoop, {}, 0),
        AUTH(HortonWorksProviderDelegate, hadoop, {}, 0),
        AUTH(MapRProviderDelegate, hadoop, {}, 0),
        AUTH(SparkProviderDelegate, hadoop, {}, 0),
        AUTH(ClouderaHiveProviderDelegate, hadoopWithoutViewer, (Entries{{8, "1"}}), 0x4E7A7963),
        AUTH(HiveProviderDelegate, hadoopWithoutViewer, (Entries{{8, "1"}}), 0),
        AUTH(CompositeProviderDelegate, (Entries{{0, "composite"}}), (Entries{{8, "kerberos"}, {2, "ldap"}}), 0),
        AUTH(DenodoProviderDelegate, (Entries{{11, "username-password"}}), (Entries{{9, "auth-integrated"}}), 0),
        AUTH(HanaProviderDelegate, (Entries{{8, "auth-integrated"}, {0, "username-password"}}), {}, 0x723A7DCB),
        AUTH(OracleProviderDelegate, (Entries{{0, "RDBMS"}}), (Entries{{9, "auth-integrated"}}), 0),
        AUTH(PostgreSQLProviderDelegate, integratedOrPassword, {}, 0),
        AUTH(SapBWProviderDelegate, integratedOrPassword, {}, 0),
        AUTH(SybaseASEProviderDelegate, integratedOrPassword, {}, 0),
        AUTH(PrestoProviderDelegate, (Entries{{10, "No Authentication"}, {5, "LDAP Authentication"}}), {}, 0),
        AUTH(SQLServerProviderDelegate, (Entries{{1, "sqlserver"}}), (Entries{{3, "sspi"}}), 0),
        AUTH(SybaseIQProviderDelegate, (Entries{{0, "sybaseiq"}}), (Entries{{2, "integrated"}}), 0),
        AUTH(VectorWiseProviderDelegate, (Entries{{6, "vnode"}, {0, "vectorwise"}}), {}, 0),
        AUTH(VerticaProviderDelegate, (Entries{{0, "auth-user-pass"}, {9, "auth-integrated"}}), {}, 0),
        AUTH(ZandorProviderDelegate, (Entries{{15, "auth-oauth"}}), {}, 0),
    };
    return tables;
}

#undef AUTH

inline bool AnswersAuthOptions(const std::string& delegateClass)
{
    const auto& t = AuthTables();
    return std::any_of(t.begin(), t.end(), [&](const AuthTable& a) { return a.delegateClass == delegateClass; });
}

// The table's entries, ordered by option, when the viewer rule admits everything or
// nothing and the OAuth flags are on or off at the first call.
inline Entries ExpectedEntries(const AuthTable& t, bool viewerAdmitted, bool oauthFlagsOn)
{
    std::map<int, std::string> m(t.always.begin(), t.always.end());
    if (viewerAdmitted)
        m.insert(t.viewer.begin(), t.viewer.end());
    if (t.oauthFlag && oauthFlagsOn)
        m.emplace(15, "oauth");
    return Entries(m.begin(), m.end());
}

} // namespace expected
