/*
 * Derives the language code and the sample folder name from the system locale, not from any
 * setting kept here.
 */
#include "qorcoredata/LanguageCode.h"

#include <QLocale>

TString LanguageCode::GetUILanguageCode()
{
    return QLocale::system().name();
}

TString LanguageUtils::GetSampleWorkbooksLanguageString()
{
    const QLocale::Language language = QLocale::system().language();
    if (language == QLocale::C || language == QLocale::AnyLanguage)
        return u"English";
    return QLocale::languageToString(language);
}
