#pragma once
// A dotted version number ("13.2.1"), compared part by part; missing parts count as 0.

#include "qorsys/TString.h"

#include <compare>
#include <vector>

class VersionNumber {
public:
    VersionNumber() = default;
    explicit VersionNumber(std::vector<int> parts) : m_parts(std::move(parts)) {}

    const std::vector<int>& Parts() const { return m_parts; }
    bool IsEmpty() const { return m_parts.empty(); }
    TString ToString() const;

    std::strong_ordering operator<=>(const VersionNumber& other) const;
    bool operator==(const VersionNumber& other) const { return (*this <=> other) == 0; }

private:
    std::vector<int> m_parts;
};
