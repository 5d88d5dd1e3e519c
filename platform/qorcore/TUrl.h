#pragma once
// An address for the network layer: a QUrl with the platform's text conversions.

#include "qorsys/TString.h"

#include <QByteArray>
#include <QStringList>
#include <QUrl>

#include <algorithm>

class TUrl : public QUrl {
public:
    TUrl() = default;
    TUrl(const QUrl& url) : QUrl(url) {}
    // Parses the text leniently, as QUrl does; check IsValid. The text is kept, so that
    // an address handed out by a server goes back to it unchanged (see ToEncoded).
    explicit TUrl(const TString& text) : QUrl(text), m_text(text) {}

    bool IsValid() const { return isValid() && !isEmpty(); }
    // The text of the address; `options` are QUrl formatting options by value
    // (0x2000000 decodes reserved characters, for log lines).
    TString ToString(unsigned options = 0) const
    {
        return TString(toString(QUrl::FormattingOptions(QFlag(int(options)))));
    }
    operator TString() const { return ToString(); }

    // The text of the address as log lines, messages and stored records show it: with no
    // user information or fragment, and with the value of every query item replaced by
    // "***", for a signed address carries its credentials in the query. `options` as for
    // ToString.
    TString ToRedactedString(unsigned options = 0) const
    {
        QUrl shown = adjusted(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
        if (shown.hasQuery()) {
            QStringList items;
            for (const QString& item : shown.query(QUrl::FullyEncoded).split(u'&', Qt::SkipEmptyParts)) {
                const qsizetype equals = item.indexOf(u'=');
                items.push_back(equals < 0 ? QStringLiteral("***") : item.left(equals) + QStringLiteral("=***"));
            }
            shown.setQuery(items.join(u'&'), QUrl::StrictMode);
        }
        return TString(shown.toString(QUrl::FormattingOptions(QFlag(int(options)))));
    }

    // The bytes of the request target. QUrl normalises what it parses ("%7e" becomes
    // "~", hex digits become upper case), which breaks a signed address; so while this
    // address is still the one its text parses to and that text is printable ASCII, the
    // text itself is returned byte for byte. Otherwise QUrl's fully encoded form.
    QByteArray ToEncoded() const
    {
        if (!m_text.isEmpty()) {
            const bool printable = std::all_of(m_text.begin(), m_text.end(),
                                               [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7f; });
            if (printable && QUrl(m_text) == static_cast<const QUrl&>(*this))
                return m_text.toLatin1();
        }
        return toEncoded(QUrl::FullyEncoded);
    }

private:
    TString m_text;
};
