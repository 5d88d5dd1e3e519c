#pragma once
// Crash-artifact fixtures made by the independent generator in tests/peers: the
// scenario's files under a directory, and its description of what a correct reporter
// concludes (see crash_fixtures.py).

#include "Json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qortest {

inline std::filesystem::path CrashFixtureScript()
{
    return std::filesystem::path(QOR_PEERS_DIR) / "crash_fixtures.py";
}

// The generator writes a file name that is not UTF-8 with its raw bytes as lone
// surrogate escapes ("\udcff"), which strict JSON readers refuse; they become U+FFFD.
inline std::string WithoutLoneSurrogates(const std::string& json)
{
    const auto isEscape = [&](std::size_t at, const char* firstDigits) {
        return at + 6 <= json.size() && json[at] == '\\' && json[at + 1] == 'u' && (json[at + 2] == 'd' || json[at + 2] == 'D') &&
               std::strchr(firstDigits, json[at + 3]) != nullptr;
    };
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (isEscape(i, "89abAB") && isEscape(i + 6, "cdefCDEF")) {
            out.append(json, i, 12);
            i += 11;
        } else if (isEscape(i, "89abcdefABCDEF")) {
            out += "\\ufffd";
            i += 5;
        } else {
            out += json[i];
            if (json[i] == '\\' && i + 1 < json.size())
                out += json[++i];
        }
    }
    return out;
}

// Makes `scenario` under `outdir` (new or empty) and returns its description.
inline QorErrorReporting::Json::Value MakeCrashFixture(const std::string& scenario, const std::filesystem::path& outdir)
{
    const std::string command =
        "/usr/bin/python3 '" + CrashFixtureScript().string() + "' '" + scenario + "' '" + outdir.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run " + command);
    std::string output;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    if (::pclose(pipe) != 0)
        throw std::runtime_error("fixture generator failed: " + command);
    return QorErrorReporting::Json::Parse(WithoutLoneSurrogates(output));
}

// The text of a description field that may be null.
inline std::string TextOr(const QorErrorReporting::Json::Value& value, const char* key, const std::string& otherwise)
{
    const auto found = value.find(key);
    return found == value.end() || found->is_null() ? otherwise : found->get<std::string>();
}

} // namespace qortest
