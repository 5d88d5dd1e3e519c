#pragma once
// An address for the network layer: a QUrl with the platform's text conversions.

#include "qorsys/TString.h"

#include <QUrl>

class TUrl : public QUrl {
public:
    TUrl() = default;
    TUrl(const QUrl& url) : QUrl(url) {}
    // Parses the text leniently, as QUrl does; check IsValid.
    explicit TUrl(const TString& text) : QUrl(text) {}

    bool IsValid() const { return isValid() && !isEmpty(); }
    // The text of the address; `options` are QUrl formatting options by value
    // (0x2000000 decodes reserved characters, for log lines).
    TString ToString(unsigned options = 0) const
    {
        return TString(toString(QUrl::FormattingOptions(QFlag(int(options)))));
    }
    operator TString() const { return ToString(); }
};
