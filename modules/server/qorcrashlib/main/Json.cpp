#include "Json.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace QorErrorReporting::Json {

namespace {

[[noreturn]] void ThrowType(const Value& value, const char* wanted)
{
    throw TypeError(std::string("JSON value of type ") + value.type_name() + " where " + wanted + " was expected");
}

// A name whose bytes are no UTF-8 is kept in a JSON value's string with those bytes as they
// are (TString::toStdString), and written to a file as JSON escapes of lone surrogates, one
// for each such byte ("\udce9" for 0xE9; see TString): the file stays valid UTF-8 JSON, and
// no record written before holds such an escape. The JSON library reads no lone surrogate, so
// before a text is parsed each of them, and each raw byte that is no UTF-8 inside a string (a
// product's manifest may hold one), becomes kByteMark followed by the character whose code is
// the byte (U+0080 to U+00FF); a kByteMark the text itself holds becomes two. Every string
// parsed is then taken back.
constexpr std::string_view kByteMark = "\xef\xb7\x90"; // U+FDD0, a character no text exchanges

bool IsHex(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// The value of the "\uXXXX" escape at `at`, or -1 when none stands there.
long EscapeAt(std::string_view text, std::size_t at)
{
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u' ||
        !std::all_of(text.begin() + long(at) + 2, text.begin() + long(at) + 6, IsHex))
        return -1;
    return std::stol(std::string(text.substr(at + 2, 4)), nullptr, 16);
}

void AppendByteMark(std::string& out, unsigned byte)
{
    static const char kHex[] = "0123456789abcdef";
    out += "\\ufdd0\\u00";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
}

// `text` with every byte that is no UTF-8 marked (see kByteMark); empty when it holds none.
std::optional<std::string> MarkBytes(std::string_view text)
{
    std::optional<std::string> out;
    const auto change = [&](std::size_t from) -> std::string& {
        if (!out)
            out.emplace(text.substr(0, from));
        return *out;
    };
    bool inString = false;
    bool afterHigh = false; // right after the escape of a high surrogate
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        bool wasHigh = false;
        if (!inString) {
            inString = c == '"';
        } else if (c == '"') {
            inString = false;
        } else if (c == '\\') {
            const long escaped = EscapeAt(text, i);
            length = escaped < 0 ? 2 : 6;
            wasHigh = escaped >= 0xD800 && escaped <= 0xDBFF;
            if (escaped >= 0xDC80 && escaped <= 0xDCFF && !afterHigh) {
                AppendByteMark(change(i), unsigned(escaped - 0xDC00));
                i += length;
                continue;
            }
            if (escaped == 0xFDD0) {
                change(i) += "\\ufdd0\\ufdd0";
                i += length;
                continue;
            }
        } else if (c >= 0x80) {
            length = TString::Utf8SequenceAt(text.substr(i));
            if (length == 0) {
                AppendByteMark(change(i), c);
                ++i;
                continue;
            }
            if (text.substr(i, length) == kByteMark) {
                change(i) += "\\ufdd0\\ufdd0";
                i += length;
                continue;
            }
        }
        afterHigh = wasHigh;
        if (out)
            out->append(text.substr(i, std::min(length, text.size() - i)));
        i += length;
    }
    return out;
}

// A string parsed from a text MarkBytes changed, with its bytes back as they were.
void UnmarkBytes(std::string& parsed)
{
    std::size_t at = parsed.find(kByteMark);
    if (at == std::string::npos)
        return;
    std::string out = parsed.substr(0, at);
    while (at != std::string::npos) {
        const std::size_t next = at + kByteMark.size();
        const std::string_view rest = std::string_view(parsed).substr(next);
        std::size_t used = next;
        if (rest.substr(0, kByteMark.size()) == kByteMark) {
            out += kByteMark;
            used += kByteMark.size();
        } else if (rest.size() >= 2 && (rest[0] == '\xc2' || rest[0] == '\xc3')) {
            // U+0080 to U+00FF: the byte itself.
            out += char(((static_cast<unsigned char>(rest[0]) & 0x03) << 6) | (static_cast<unsigned char>(rest[1]) & 0x3F));
            used += 2;
        } else {
            out += kByteMark;
        }
        at = parsed.find(kByteMark, used);
        out.append(parsed, used, (at == std::string::npos ? parsed.size() : at) - used);
    }
    parsed = std::move(out);
}

// One string as the records write it: the writer's escapes for quotes, backslashes and
// control characters, every other character of valid UTF-8 as it is, and each byte that is
// no UTF-8 as the escape of its lone surrogate (see kByteMark).
void WriteString(std::string& out, std::string_view text)
{
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = TString::Utf8SequenceAt(text.substr(i));
            if (length == 0) {
                out += "\\udc";
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
            } else {
                out += char(c);
            }
        }
        ++i;
    }
    out += '"';
}

void WriteValue(std::string& out, const Value& value)
{
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : value.get_ref<const Object&>()) {
            if (!first)
                out += ',';
            first = false;
            WriteString(out, name);
            out += ':';
            WriteValue(out, member);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const Value& element : value.get_ref<const Array&>()) {
            if (!first)
                out += ',';
            first = false;
            WriteValue(out, element);
        }
        out += ']';
    } else if (value.is_string()) {
        WriteString(out, value.get_ref<const std::string&>());
    } else {
        out += value.dump(-1, ' ', false, Value::error_handler_t::replace);
    }
}

template <typename T>
T ParseDecimal(const std::string& text)
{
    T number{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    if (text.empty() || error != std::errc() || stop != end)
        throw TypeError("'" + text + "' is not a decimal number in range");
    return number;
}

// Builds the value of a JSON text the way the records' readers expect it: an object
// keeps every member in file order, a name met twice included, so that each reader
// applies its own rule (the first wins, or the later replaces) to exact duplicates as
// to names that differ in letter case. Nesting deeper than kMaxParseDepth is refused:
// records are a few levels deep, and each level costs memory whatever its bytes.
class MemberKeepingBuilder final : public nlohmann::json_sax<Value> {
public:
    // `marked`: the text was changed by MarkBytes, so each string is taken back.
    MemberKeepingBuilder(Value& root, bool marked) : m_root(root), m_marked(marked) {}

    bool null() override { return Add(Value()); }
    bool boolean(bool v) override { return Add(Value(v)); }
    bool number_integer(number_integer_t v) override { return Add(Value(v)); }
    bool number_unsigned(number_unsigned_t v) override { return Add(Value(v)); }
    bool number_float(number_float_t v, const string_t&) override { return Add(Value(v)); }
    bool string(string_t& v) override
    {
        if (m_marked)
            UnmarkBytes(v);
        return Add(Value(std::move(v)));
    }
    bool binary(binary_t& v) override { return Add(Value::binary(std::move(v))); }
    bool start_object(std::size_t) override { return Open(Value::object()); }
    bool key(string_t& name) override
    {
        if (m_marked)
            UnmarkBytes(name);
        m_key = std::move(name);
        return true;
    }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(Value::array()); }
    bool end_array() override { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override
    {
        throw std::runtime_error(e.what());
    }

private:
    // Places `value` in the open container (after the pending member name), or as the
    // root; returns where it now lives.
    Value* Place(Value&& value)
    {
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Value& container = *m_open.back();
        if (container.is_array()) {
            auto& elements = container.get_ref<Array&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        // Appended to the member list itself: the map's own insert would merge a name
        // met twice into its first place.
        auto& members = static_cast<Object::Container&>(container.get_ref<Object&>());
        members.emplace_back(std::move(m_key), std::move(value));
        return &members.back().second;
    }
    bool Add(Value&& value)
    {
        Place(std::move(value));
        return true;
    }
    bool Open(Value&& container)
    {
        if (m_open.size() >= kMaxParseDepth)
            throw NestedTooDeep("JSON nested deeper than " + std::to_string(kMaxParseDepth) + " levels");
        // A container's address stays put while it is open: nothing is added to its
        // parent until it is closed.
        m_open.push_back(Place(std::move(container)));
        return true;
    }
    bool Close()
    {
        m_open.pop_back();
        return true;
    }

    Value& m_root;
    const bool m_marked;
    std::vector<Value*> m_open;
    std::string m_key;
};

} // namespace

std::string Write(const Value& value)
{
    std::string out;
    WriteValue(out, value);
    return out;
}

Value Parse(const std::string& text)
{
    Value root;
    const std::optional<std::string> marked = MarkBytes(text);
    MemberKeepingBuilder builder(root, marked.has_value());
    Value::sax_parse(marked ? *marked : text, &builder);
    return root;
}

const std::string& GetString(const Value& value)
{
    if (!value.is_string())
        ThrowType(value, "a string");
    return value.get_ref<const std::string&>();
}

const Object& GetObject(const Value& value)
{
    if (!value.is_object())
        ThrowType(value, "an object");
    return value.get_ref<const Object&>();
}

const Array& GetArray(const Value& value)
{
    if (!value.is_array())
        ThrowType(value, "an array");
    return value.get_ref<const Array&>();
}

std::uint64_t GetUInt64(const Value& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer())
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    ThrowType(value, "an integer");
}

int GetInt(const Value& value)
{
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= std::uint64_t(std::numeric_limits<int>::max()))
            return static_cast<int>(n);
    } else if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max())
            return static_cast<int>(n);
    } else {
        ThrowType(value, "an integer");
    }
    throw TypeError("integer " + value.dump() + " does not fit 32 bits");
}

std::uint64_t ParseUInt64(const std::string& text)
{
    return ParseDecimal<std::uint64_t>(text);
}

int ParseInt(const std::string& text)
{
    return ParseDecimal<int>(text);
}

bool KeyIs(const std::string& memberName, const TString& key)
{
    return TString::fromStdString(memberName).CompareNoCase(key) == 0;
}

} // namespace QorErrorReporting::Json
