/*
 * Splits and joins paths purely as text; the disk is not consulted, so links and ".." are not
 * resolved. Parent, Filename and ReplaceExtension first cut trailing separators, and Extension and
 * Stem work on what Filename returns, so "/a/b/" is treated like "/a/b". IsInside instead compares
 * the component lists that toVector builds.
 */
#include "qorcoreplatform/TPath.h"

namespace {

// The text without trailing separators, keeping a lone root.
QString TrimTrailing(const QString& s)
{
    qsizetype end = s.size();
    // Stopping at one character turns "///" into "/" and not into the empty text, which stands for
    // no path.
    while (end > 1 && s.at(end - 1) == u'/')
        --end;
    return s.left(end);
}

} // namespace

TPath TPath::operator/(const TPath& component) const
{
    const QString& rhs = component.m_text;
    if (rhs.isEmpty())
        return *this;
    if (m_text.isEmpty())
        return component;
    QString left = TrimTrailing(m_text);
    // The join below adds its own separator, so a root on the left is emptied first: "/" and "x"
    // give "" + "/" + "x", not "//x".
    if (left == u"/")
        left.clear();
    qsizetype skip = 0;
    while (skip < rhs.size() && rhs.at(skip) == u'/')
        ++skip;
    return TPath(TString(left + u'/' + rhs.mid(skip)));
}

TPath TPath::Parent() const
{
    const QString s = TrimTrailing(m_text);
    const qsizetype slash = s.lastIndexOf(u'/');
    if (slash < 0)
        return TPath();
    if (slash == 0)
        return s.size() > 1 ? TPath(u"/") : TPath();
    // The second trim handles repeated separators: "/a//b" is cut at index 3 to "/a/", then to
    // "/a".
    return TPath(TString(TrimTrailing(s.left(slash))));
}

TPath TPath::Filename() const
{
    const QString s = TrimTrailing(m_text);
    if (s == u"/")
        return TPath();
    return TPath(TString(s.mid(s.lastIndexOf(u'/') + 1)));
}

TString TPath::Extension() const
{
    const QString name = Filename().m_text;
    const qsizetype dot = name.lastIndexOf(u'.');
    // -1 means no dot, and 0 a hidden name such as ".hidden", which has no extension.
    if (dot <= 0)
        return TString();
    return TString(name.mid(dot + 1));
}

TString TPath::Stem() const
{
    const QString name = Filename().m_text;
    const qsizetype dot = name.lastIndexOf(u'.');
    return TString(dot <= 0 ? name : name.left(dot));
}

TPath TPath::ReplaceExtension(const TString& extension) const
{
    QString ext = extension;
    if (ext.startsWith(u'.'))
        ext.remove(0, 1);
    const TString oldExt = Extension();
    QString base = TrimTrailing(m_text);
    if (!oldExt.isEmpty())
        base.chop(oldExt.size() + 1);
    if (ext.isEmpty())
        return TPath(TString(base));
    return TPath(TString(base + u'.' + ext));
}

bool TPath::IsInside(const TPath& directory) const
{
    const auto mine = toVector();
    const auto dir = directory.toVector();
    if (dir.empty() || dir.size() > mine.size())
        return false;
    // Whole components must match, so "/dumpsX" is not inside "/dumps". A ".." on either side
    // refuses the path, because text alone cannot tell where it leads.
    for (size_t i = 0; i < dir.size(); ++i) {
        if (dir[i] != mine[i] || dir[i] == u".." || mine[i] == u"..")
            return false;
    }
    for (size_t i = dir.size(); i < mine.size(); ++i) {
        if (mine[i] == u"..")
            return false;
    }
    return true;
}

std::vector<TString> TPath::toVector() const
{
    std::vector<TString> parts;
    if (IsAbsolute())
        parts.emplace_back(u"/");
    for (const QString& piece : m_text.split(u'/', Qt::SkipEmptyParts)) {
        if (piece != u".")
            parts.emplace_back(piece);
    }
    return parts;
}

TPath TPath::fromVector(const std::vector<TString>& components)
{
    TPath out;
    for (const TString& c : components)
        out = out.IsEmpty() ? TPath(c) : out / TPath(c);
    return out;
}
