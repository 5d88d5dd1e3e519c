#include "Json.h"

#include <charconv>
#include <limits>
#include <vector>

namespace QorErrorReporting::Json {

namespace {

[[noreturn]] void ThrowType(const Value& value, const char* wanted)
{
    throw TypeError(std::string("JSON value of type ") + value.type_name() + " where " + wanted + " was expected");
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
    explicit MemberKeepingBuilder(Value& root) : m_root(root) {}

    bool null() override { return Add(Value()); }
    bool boolean(bool v) override { return Add(Value(v)); }
    bool number_integer(number_integer_t v) override { return Add(Value(v)); }
    bool number_unsigned(number_unsigned_t v) override { return Add(Value(v)); }
    bool number_float(number_float_t v, const string_t&) override { return Add(Value(v)); }
    bool string(string_t& v) override { return Add(Value(std::move(v))); }
    bool binary(binary_t& v) override { return Add(Value::binary(std::move(v))); }
    bool start_object(std::size_t) override { return Open(Value::object()); }
    bool key(string_t& name) override
    {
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
    std::vector<Value*> m_open;
    std::string m_key;
};

} // namespace

std::string Write(const Value& value)
{
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

Value Parse(const std::string& text)
{
    Value root;
    MemberKeepingBuilder builder(root);
    Value::sax_parse(text, &builder);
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
