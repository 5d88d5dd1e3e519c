#pragma once
// Language codes of the platform ("en_US", "de_DE").

#include "qorsys/TString.h"

class LanguageCode {
public:
    // The language of the user interface: the system locale's name.
    static TString GetUILanguageCode();
};

class LanguageUtils {
public:
    // The folder name of the sample workbooks for the user's language: the locale's
    // language in English ("English", "German"), "English" when it has none.
    static TString GetSampleWorkbooksLanguageString();
};
