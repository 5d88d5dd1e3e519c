#pragma once
// The platform's font fallback manager: which font families stand in for text that
// the chosen font cannot show. One per process, made on first use.

#include "qorsys/TString.h"

#include <mutex>
#include <vector>

class FontFallbackManager {
public:
    static FontFallbackManager& Get();

    // Families tried, in order, for characters the chosen font lacks.
    std::vector<TString> GetFallbackFamilies() const;
    void SetFallbackFamilies(std::vector<TString> families);

private:
    FontFallbackManager();

    mutable std::mutex m_mutex;
    std::vector<TString> m_families;
};
