#pragma once
// Message formatting: "%1".."%n" take the arguments in order, "%%" gives "%".
// A placeholder without an argument stays in the text as written. This is a single
// pass over the pattern, so an argument's own "%1" is never expanded again.
//
// TFormat makes messages: each argument is a value (a file name, a path, the service's
// text) and is shown as TString::Shown shows it, its control characters and the bytes
// that are no UTF-8 escaped, so that no value can start a line of the message of its own;
// the pattern's own line feeds stay. TFormatVerbatim puts the arguments in as they are,
// for texts that are no message: names, paths, addresses and patterns built from values.

#include "qorsys/TString.h"

#include <concepts>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

class TFormatString {
public:
    TFormatString(const TString& pattern) : m_pattern(pattern) {}
    TFormatString(const char16_t* pattern) : m_pattern(pattern) {}
    TFormatString(const char* utf8Pattern) : m_pattern(utf8Pattern) {}

    const TString& Pattern() const { return m_pattern; }
    TString Apply(const std::vector<TString>& args) const;

private:
    TString m_pattern;
};

namespace TFormatDetail {
inline TString ToArg(const TString& s) { return s; }
inline TString ToArg(const QString& s) { return TString(s); }
inline TString ToArg(const TStringCore& s) { return TString(s); }
inline TString ToArg(const char16_t* s) { return TString(s); }
inline TString ToArg(const char* s) { return TString(s); }
inline TString ToArg(const std::string& s) { return TString::fromStdString(s); }
inline TString ToArg(QChar c) { return TString(c); }
inline TString ToArg(bool b) { return TString(b ? u"true" : u"false"); }
template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
TString ToArg(T n)
{
    if constexpr (std::is_signed_v<T>)
        return TString::number(static_cast<long long>(n));
    else
        return TString::number(static_cast<unsigned long long>(n));
}
template <std::floating_point T>
TString ToArg(T d) { return TString::number(static_cast<double>(d)); }
} // namespace TFormatDetail

template <typename... Args>
TString TFormat(const TFormatString& pattern, const Args&... args)
{
    return pattern.Apply(std::vector<TString>{TFormatDetail::ToArg(args).Shown()...});
}

template <typename... Args>
TString TFormatVerbatim(const TFormatString& pattern, const Args&... args)
{
    return pattern.Apply(std::vector<TString>{TFormatDetail::ToArg(args)...});
}
