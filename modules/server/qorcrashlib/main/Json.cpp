#include "Json.h"

#include <charconv>
#include <limits>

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

} // namespace

std::string Write(const Value& value)
{
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

Value Parse(const std::string& text)
{
    return Value::parse(text);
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
