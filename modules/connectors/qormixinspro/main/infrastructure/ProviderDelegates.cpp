// The supported authentication options of the delegates that answer them themselves.
// Fixed tables are function-local constants. Computed tables consult the platform's
// viewer-credential rule and remote feature flags once, at the first call, and are
// kept by InitOnce for the rest of the process; later changes of either do not
// change a table.

#include "infrastructure/ProviderDelegates.h"

#include "qorconnectorsbase/ConnectionConfigCommon.h"
#include "qorcore/RemoteFeatureFlags.h"
#include "qorsys/InitOnce.h"

namespace Connect {

namespace {

using AuthenticationEnums::AuthOption;

// Both ids are asked through RemoteFeatureFlags, and only from inside the table builders below.
constexpr FeatureFlagId kClouderaHiveOAuthFlag = 0x4E7A7963;
constexpr FeatureFlagId kHanaOAuthFlag = 0x723A7DCB;

// The braces reject a narrowing conversion at compile time, which a cast would let through.
AuthOption Option(int value)
{
    return AuthOption{value};
}

// TryAddViewerCredentialsAuth decides whether the option enters the map, so a caller must not rely
// on the entry being there afterwards.
void OfferViewer(AuthOptionMap& options, int option, const char16_t* text)
{
    ConnectionConfigCommon::TryAddViewerCredentialsAuth(options, Option(option), text);
}

// OAuth joins when the remote flag is on; an option 15 already present keeps its text.
void AddOAuthWhenOn(AuthOptionMap& options, FeatureFlagId flag)
{
    // With the flag off the map is left as it was.
    if (RemoteFeatureFlags::IsOn(flag))
        options.emplace(Option(15), u"oauth");
}

// The table `build` makes, built once per process and kept in *authOptMap.
const AuthOptionMap& Computed(AuthOptionMap** authOptMap, AuthOptionMap (*build)())
{
    // `build` is a plain function pointer, so only lambdas without captures fit; a table therefore
    // cannot depend on the delegate object that happens to ask first. The helper moves the
    // finished map to the heap.
    const InitOnceHelper<AuthOptionMap> helper([build](void*) { return std::make_unique<AuthOptionMap>(build()); });
    InitOnce(authOptMap, helper);
    // The outer pointer is the address of the caller's static, the inner one the table itself. The
    // returned reference stays usable because the table is kept, and `authOptMap` has to point at
    // static storage for the same reason.
    return **authOptMap;
}

// The table of the Hadoop-based classes.
AuthOptionMap HadoopOptions()
{
    // Returned by value, so each of the four classes that use it keeps a separate copy in its own
    // static.
    return {{Option(7), u"0"}, {Option(8), u"1"}, {Option(10), u"2"}, {Option(11), u"3"}, {Option(12), u"6"}};
}

// HadoopOptions with option 8 offered to the viewer-credential rule.
AuthOptionMap HadoopOptionsWithViewer()
{
    // Option 8 is left out here on purpose: listed in the braces, it would be in the map before
    // the rule was asked.
    AuthOptionMap options{{Option(7), u"0"}, {Option(10), u"2"}, {Option(11), u"3"}, {Option(12), u"6"}};
    OfferViewer(options, 8, u"1");
    return options;
}

AuthOptionMap IntegratedOrPassword()
{
    return {{Option(9), u"auth-integrated"}, {Option(11), u"username-password"}};
}

} // namespace

// The static is shared by all objects of the class, and the language makes its first
// initialization thread-safe, so no InitOnce is needed for a table that consults nothing.
const AuthOptionMap& AWSEMRProviderDelegate::GetSupportedAuthOptions() const
{
    static const AuthOptionMap authOptMap = HadoopOptions();
    return authOptMap;
}

const AuthOptionMap& HortonWorksProviderDelegate::GetSupportedAuthOptions() const
{
    static const AuthOptionMap authOptMap = HadoopOptions();
    return authOptMap;
}

const AuthOptionMap& MapRProviderDelegate::GetSupportedAuthOptions() const
{
    static const AuthOptionMap authOptMap = HadoopOptions();
    return authOptMap;
}

const AuthOptionMap& SparkProviderDelegate::GetSupportedAuthOptions() const
{
    static const AuthOptionMap authOptMap = HadoopOptions();
    return authOptMap;
}

// Four entries are certain: 7, 10, 11 and 12. If the rule admits 8 and the flag is on, the table
// has six: 7, 8, 10, 11, 12 and 15.
const AuthOptionMap& ClouderaHiveProviderDelegate::GetSupportedAuthOptions() const
{
    // Each function needs its own static pointer. Sharing one between classes would give the
    // second class the first one's table.
    static AuthOptionMap* authOptMap = nullptr;
    return Computed(&authOptMap, [] {
        AuthOptionMap options = HadoopOptionsWithViewer();
        AddOAuthWhenOn(options, kClouderaHiveOAuthFlag);
        return options;
    });
}

const AuthOptionMap& HiveProviderDelegate::GetSupportedAuthOptions() const
{
    static AuthOptionMap* authOptMap = nullptr;
    return Computed(&authOptMap, [] { return HadoopOptionsWithViewer(); });
}

const AuthOptionMap& CompositeProviderDelegate::GetSupportedAuthOptions() const
{
    static AuthOptionMap* authOptMap = nullptr;
    return Computed(&authOptMap, [] {
        // Only option 0 is certain; 8 is offered before 2, so the table ends up with one to three
        // entries.
        AuthOptionMap options{{Option(0), u"composite"}};
        OfferViewer(options, 8, u"kerberos");
        OfferViewer(options, 2, u"ldap");
        return options;
    });
}

// The numbers and texts match IntegratedOrPassword, but option 9 depends on the viewer-credential
// rule here, so that fixed table cannot be used.
const AuthOptionMap& DenodoProviderDelegate::GetSupportedAuthOptions() const
{
    static AuthOptionMap* authOptMap = nullptr;
    return Computed(&authOptMap, [] {
        AuthOptionMap options{{Option(11), u"username-password"}};
        OfferViewer(options, 9, u"auth-integrated");
        return options;
    });
}

// Both listed options are fixed, with no viewer-credential rule involved; the table is computed
// only because of the OAuth flag.
const AuthOptionMap& HanaProviderDelegate::GetSupportedAuthOptions() const
{
    static AuthOptionMap* authOptMap = nullptr;
    return Computed(&authOptMap, [] {
        AuthOptionMap options{{Option(8), u"auth-integrated"}, {Option(0), u"username-password"}};
        AddOAuthWhenOn(options, kHanaOAuthFlag);
        return options;
    });
}

const AuthOptionMap& OracleProviderDelegate::GetSupportedAuthOptions() const
{
    static AuthOptionMap* authOptMap = nullptr;
    return Computed(&authOptMap, [] {
        AuthOptionMap options{{Option(0), u"RDBMS"}};
        OfferViewer(options, 9, u"auth-integrated");
        return options;
    });
}

const AuthOptionMap& PostgreSQLProviderDelegate::GetSupportedAuthOptions() const
{
    static const AuthOptionMap authOptMap = IntegratedOrPassword();
    return authOptMap;
}

const AuthOptionMap& SapBWProviderDelegate::GetSupportedAuthOptions() const
{
    static const AuthOptionMap authOptMap = IntegratedOrPassword();
    return authOptMap;
}

const AuthOptionMap& SybaseASEProviderDelegate::GetSupportedAuthOptions() const
{
    static const AuthOptionMap authOptMap = IntegratedOrPassword();
    return authOptMap;
}

// Texts belong to the class, not to the number: option 10 is "No Authentication" here and "2" in
// HadoopOptions.
const AuthOptionMap& PrestoProviderDelegate::GetSupportedAuthOptions() const
{
    static const AuthOptionMap authOptMap{{Option(10), u"No Authentication"}, {Option(5), u"LDAP Authentication"}};
    return authOptMap;
}

const AuthOptionMap& SQLServerProviderDelegate::GetSupportedAuthOptions() const
{
    static AuthOptionMap* authOptMap = nullptr;
    return Computed(&authOptMap, [] {
        AuthOptionMap options{{Option(1), u"sqlserver"}};
        OfferViewer(options, 3, u"sspi");
        return options;
    });
}

// Option 2 reads "integrated" here but "ldap" in the composite table, so a text cannot be derived
// from its option.
const AuthOptionMap& SybaseIQProviderDelegate::GetSupportedAuthOptions() const
{
    static AuthOptionMap* authOptMap = nullptr;
    return Computed(&authOptMap, [] {
        AuthOptionMap options{{Option(0), u"sybaseiq"}};
        OfferViewer(options, 2, u"integrated");
        return options;
    });
}

const AuthOptionMap& VectorWiseProviderDelegate::GetSupportedAuthOptions() const
{
    static const AuthOptionMap authOptMap{{Option(6), u"vnode"}, {Option(0), u"vectorwise"}};
    return authOptMap;
}

const AuthOptionMap& VerticaProviderDelegate::GetSupportedAuthOptions() const
{
    static const AuthOptionMap authOptMap{{Option(0), u"auth-user-pass"}, {Option(9), u"auth-integrated"}};
    return authOptMap;
}

// Option 15 is unconditional here and has its own text, "auth-oauth"; AddOAuthWhenOn would add
// "oauth", and only with a flag on.
const AuthOptionMap& ZandorProviderDelegate::GetSupportedAuthOptions() const
{
    static const AuthOptionMap authOptMap{{Option(15), u"auth-oauth"}};
    return authOptMap;
}

} // namespace Connect
