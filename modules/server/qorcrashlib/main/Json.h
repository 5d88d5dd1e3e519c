#pragma once
// JSON values of the crash reporter's records. Objects keep their members in the
// order they were added; texts are UTF-8. Readers go through the checked accessors
// below, so a member of the wrong JSON type fails as Json::TypeError.

#include "qorsys/TString.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace QorErrorReporting::Json {

using Value = nlohmann::ordered_json;
using Object = Value::object_t;
using Array = Value::array_t;

// A value of another JSON type than the reader accepts, or one it cannot hold.
class TypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A text whose arrays and objects nest deeper than kMaxParseDepth.
class NestedTooDeep : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The one-line form of every record: no white space between tokens, no line end,
// non-ASCII characters as raw UTF-8 (invalid UTF-8 becomes U+FFFD, never an error).
std::string Write(const Value& value);
// How deep arrays and objects may nest in a text that Parse accepts.
inline constexpr std::size_t kMaxParseDepth = 256;

// The value of a JSON text. Every member of an object stays, in file order, also a
// name met twice; readers decide which one counts. Throws NestedTooDeep when `text`
// nests deeper than kMaxParseDepth, and another std::exception when it is not one JSON
// value. Every JSON text the reporter reads (records, manifests, replies) is read here,
// so no text can nest the value, or the recursion over it, past that depth.
Value Parse(const std::string& text);

// Checked reads: each throws TypeError when the value has another type.
const std::string& GetString(const Value& value);
const Object& GetObject(const Value& value);
const Array& GetArray(const Value& value);
// An integer as unsigned 64 bits (a negative one keeps its two's-complement pattern).
std::uint64_t GetUInt64(const Value& value);
// An integer that fits 32 bits.
int GetInt(const Value& value);
// A decimal number written as text ("4096"); TypeError for any other text.
std::uint64_t ParseUInt64(const std::string& text);
int ParseInt(const std::string& text);

// Whether a member named `memberName` is the key `key`, letter case ignored.
bool KeyIs(const std::string& memberName, const TString& key);

} // namespace QorErrorReporting::Json
