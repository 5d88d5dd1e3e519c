/*
 * Walks the argument list once from left to right and hands each argument to the definition
 * parser, to a table of options that consume the argument after them, or to a table of bare flags.
 * The prefix test for definitions runs before both tables. Setters write to this object or
 * straight to the AppConfig singleton, and feature overrides go to the FeatureFlags singleton, so
 * part of the result outlives the object. When an option is repeated, the later value replaces the
 * earlier one.
 */
#include "ProtocolServerOptions.h"

#include "qorcore/AppConfig.h"
#include "qorcoredata/FeatureFlags.h"
#include "qorcoredata/StringUtils.h"

#include <functional>

namespace {

// Compares the whole argument, so "-s" does not match "-srm" and the order of the table entries
// does not matter.
bool Is(const TString& argument, const char16_t* name)
{
    return argument.compare(QStringView(name), Qt::CaseInsensitive) == 0;
}

} // namespace

void ProtocolServerOptions::Define(const TString& argument, AppOptions::Map& options)
{
    const std::vector<TString> pieces = SplitString(argument, u"=");
    if (pieces.empty() || pieces[0].size() < 3)
        return; // the prefix alone, or followed directly by "="
    const TString key = pieces[0].mid(2);
    if (pieces.size() == 1) {
        options.SetOption(key, u"1");
        return;
    }
    // A bare "-DOverride" has already been stored above as an ordinary option with the value "1".
    // The comparison is case-sensitive, so "-Doverride=x" is stored as an option too.
    if (key != u"Override") {
        // The split cut at each "=", so the rest is joined again: "-DKey=a=b" gives the key "Key"
        // and the value "a=b".
        options.SetOption(key, JoinString(std::vector<TString>(pieces.begin() + 1, pieces.end()), u"="));
        return;
    }
    // Feature overrides: name[:state] items separated by ","; a state of "off" in any
    // case disables, anything else enables.
    for (const TString& item : SplitString(pieces[1], u",")) {
        const std::vector<TString> parts = SplitString(item, u":");
        if (parts.empty())
            continue;
        const FeatureFlagId id = GetDefaultFeatureIdLookup().GetId(parts[0]);
        if (parts.size() > 1 && parts[1].toLower() == u"off")
            FeatureFlags::GetMutable().Disable(id);
        else
            FeatureFlags::GetMutable().Enable(id);
    }
}

void ProtocolServerOptions::Parse(const std::vector<TString>& args, AppOptions::Map& options)
{
    AppConfig& config = AppConfig::GetInstance();
    // Valued options: the argument's value goes to the given setter.
    using Setter = std::function<void(const TString&)>;
    // The lambdas capture this object and `config` by reference, which is valid because both
    // tables live no longer than this call. Numbers that do not parse become 0, as Qt's
    // conversions return 0 on failure.
    const std::vector<std::pair<const char16_t*, Setter>> valued = {
        {u"-rpath", [&](const TString& v) { repositoryPath = v; }},
        {u"-rlang", [&](const TString& v) { repositoryLanguage = v; }},
        {u"-e", [&](const TString& v) { edition = v.toInt(nullptr, 10); }},
        {u"-max_logfiles", [&](const TString& v) { maxLogFiles = v.toUInt(nullptr, 10); }},
        {u"-c", [&](const TString& v) { callback = v; }},
        {u"-wdc_wlm", [&](const TString& v) { config.SetWebDataConnectorWhitelistModeType(v.toInt(nullptr, 10)); }},
        {u"-lc", [&](const TString& v) { languageCode = v; }},
        {u"-srm", [&](const TString&) { srm = true; }},
        {u"-s", [&](const TString& v) { listen = v; }},
        {u"-drivers", [&](const TString& v) { driversDirectory = v; }},
        {u"-pubkey", [&](const TString& v) { proxyPublicKey = v; }},
    };
    const std::vector<std::pair<const char16_t*, std::function<void()>>> flags = {
        {u"-nlt", [&] { noLogTruncation = true; }},
        {u"-test", [&] { config.SetTestMode(true); }},
        {u"-needs_qt", [&] { config.SetExternalProtocolNeedsWebView(true); }},
        {u"-qorvane_kitrel_desktop", [&] { config.SetIsQorvaneKitrelDesktop(true); }},
        {u"-is_online", [&] { config.SetOnlineServer(true); }},
        {u"-is_zelmora", [&] { config.SetServerProcessType(7); }},
    };

    for (std::size_t i = 1; i < args.size(); ++i) {
        const TString& argument = args[i];
        // Must come before the case-insensitive tables: "-Drivers" defines the key "rivers", while
        // "-drivers" sets the drivers directory.
        if (argument.startsWith(u"-D") || argument.startsWith(u"/D")) {
            Define(argument, options);
            continue;
        }
        bool matched = false;
        for (const auto& [name, set] : valued) {
            if (Is(argument, name)) {
                matched = true;
                // Advancing `i` here keeps the loop from looking at the value again, even if it
                // resembles an option.
                if (i + 1 < args.size())
                    set(args[++i]);
                break;
            }
        }
        if (matched)
            continue;
        for (const auto& [name, set] : flags) {
            if (Is(argument, name)) {
                set();
                break;
            }
        }
    }
}
