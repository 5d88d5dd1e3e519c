#pragma once
// A UUID value. Text forms: option 1 is 32 lower-case hex digits without hyphens;
// every other option, and the default text, is the hyphenated lower-case form
// without braces. Parsing accepts either form, with or without braces, in any case.

#include "qorsys/TString.h"

#include <array>
#include <cstdint>
#include <functional>

enum TUUIDFormatOption : int {
    TUUIDFormatHyphenated = 0,
    TUUIDFormatCompact = 1,
};

class TUUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    TUUID() = default; // the null UUID
    explicit TUUID(const Bytes& bytes) : m_bytes(bytes) {}
    // Parses `text`; a text that is no UUID gives the null UUID.
    explicit TUUID(const TString& text);

    // A new random (version 4) UUID.
    static TUUID CreateUUID();
    // Parses `text`; false (and `out` unchanged) when it is no UUID.
    static bool TryParse(const TString& text, TUUID& out);

    TString ToString(int formatOption = TUUIDFormatHyphenated) const;
    operator TString() const { return ToString(TUUIDFormatHyphenated); }

    bool IsNull() const;
    const Bytes& GetBytes() const { return m_bytes; }

    bool operator==(const TUUID&) const = default;
    auto operator<=>(const TUUID&) const = default;

private:
    Bytes m_bytes{};
};

template <>
struct std::hash<TUUID> {
    size_t operator()(const TUUID& u) const noexcept
    {
        size_t h = 0;
        for (auto b : u.GetBytes())
            h = h * 131 + b;
        return h;
    }
};
