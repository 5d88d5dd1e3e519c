/*
 * Formats the identifier as 0x and eight upper-case hex digits, zero-padded.
 */
#include "qorsys/QorvaneError.h"

TString QorvaneError::GetIdText() const
{
    return TString(u"0x") + TString::number(static_cast<unsigned>(m_id), 16).toUpper().rightJustified(8, u'0');
}
