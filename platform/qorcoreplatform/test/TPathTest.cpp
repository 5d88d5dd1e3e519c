/*
 * Checks TPath and TUUID by tables of exact texts and by round trips. Paths are joined, split,
 * rebuilt from components and compared for confinement; UUIDs are printed and parsed back. The
 * last test carries bytes that are not valid UTF-8 through a path and expects them unchanged.
 */
#include "qorcoreplatform/TPath.h"
#include "qorcoreplatform/TUUID.h"

#include <gtest/gtest.h>

TEST(TPath, JoinTable)
{
    struct Case {
        const char16_t *base, *component, *expected;
    };
    // The rows vary the separators at the seam and the empty sides. An empty side adds no
    // separator, so "a" joined with "" stays "a".
    const Case cases[] = {
        {u"/home/u", u"Library/x", u"/home/u/Library/x"},
        {u"/home/u", u"/Library/x", u"/home/u/Library/x"}, // a leading "/" is appended
        {u"/home/u/", u"x", u"/home/u/x"},
        {u"/", u"x", u"/x"},
        {u"", u"x", u"x"},
        {u"a", u"", u"a"},
        {u"relative", u"b/c", u"relative/b/c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ((TPath(c.base) / TPath(c.component)).NativeString(), TString(c.expected)) << TString(c.base).toStdString();
}

TEST(TPath, PartsTable)
{
    struct Case {
        const char16_t *path, *parent, *filename, *ext;
    };
    // The parent of "/" is empty, which lets a loop that climbs by Parent come to an end. A name
    // with several dots gives only its last extension, and a leading dot starts none.
    const Case cases[] = {
        {u"/a/b/c.dmp", u"/a/b", u"c.dmp", u"dmp"},
        {u"/a/b/", u"/a", u"b", u""},
        {u"/a", u"/", u"a", u""},
        {u"/", u"", u"", u""},
        {u"file.tar.gz", u"", u"file.tar.gz", u"gz"},
        {u"/x/.hidden", u"/x", u".hidden", u""},
    };
    for (const auto& c : cases) {
        const TPath p(c.path);
        EXPECT_EQ(p.Parent().NativeString(), TString(c.parent)) << TString(c.path).toStdString();
        EXPECT_EQ(p.Filename().NativeString(), TString(c.filename)) << TString(c.path).toStdString();
        EXPECT_EQ(p.Extension(), TString(c.ext)) << TString(c.path).toStdString();
    }
}

TEST(TPath, ExtensionsVectorsAndConfinement)
{
    // Only the text after the last dot is replaced, so ".crash-package" stays.
    EXPECT_EQ(TPath(u"/d/p.crash-package.pending").ReplaceExtension(u"complete").NativeString(), TString(u"/d/p.crash-package.complete"));
    EXPECT_EQ(TPath(u"/d/guid.dmp").ReplaceExtension(u".log").NativeString(), TString(u"/d/guid.log"));
    EXPECT_EQ(TPath(u"/d/noext").ReplaceExtension(u"txt").NativeString(), TString(u"/d/noext.txt"));
    EXPECT_EQ(TPath(u"/d/a.zip").Concat(u".enc").NativeString(), TString(u"/d/a.zip.enc"));

    const TPath messy(u"//var/./log//x.txt");
    // The components are "/", "var", "log" and "x.txt"; the doubled separators and the "." vanish
    // on rebuilding.
    EXPECT_EQ(TPath::fromVector(messy.toVector()).NativeString(), TString(u"/var/log/x.txt"));

    EXPECT_TRUE(TPath(u"/dumps/a/b.dmp").IsInside(TPath(u"/dumps")));
    // The first components match, yet the ".." leads out of the directory. The next case would
    // pass if plain text prefixes were compared.
    EXPECT_FALSE(TPath(u"/dumps/../etc/passwd").IsInside(TPath(u"/dumps")));
    EXPECT_FALSE(TPath(u"/dumpsX/a").IsInside(TPath(u"/dumps")));
    EXPECT_TRUE(TPath(u"/home/é/x").IsInside(TPath(u"/home/é")));
}

TEST(TUUID, FormsRoundTrip)
{
    const TUUID id = TUUID::CreateUUID();
    // This cannot fail by chance, since the version bits make byte 6 nonzero.
    EXPECT_FALSE(id.IsNull());
    const TString compact = id.ToString(TUUIDFormatCompact);
    const TString hyphenated = id.ToString(TUUIDFormatHyphenated);
    EXPECT_EQ(compact.size(), 32);
    EXPECT_EQ(hyphenated.size(), 36);
    EXPECT_EQ(compact, compact.toLower());
    EXPECT_EQ(TString(id), hyphenated);
    // Version 4, variant 1.
    EXPECT_EQ(compact.at(12), QChar(u'4'));

    for (const TString& text : {compact, hyphenated, TString(u"{" + hyphenated.toUpper() + u"}"), TString(compact.toUpper())}) {
        TUUID back;
        ASSERT_TRUE(TUUID::TryParse(text, back)) << text.toStdString();
        EXPECT_EQ(back, id);
    }
    // In order: empty, too short, 32 characters with a "g" at the end, and 37 characters. The
    // third fails only after 31 good digits, so it shows that no partly parsed value reaches out.
    for (const char16_t* bad : {u"", u"xyz", u"0123456789abcdef0123456789abcdeg", u"01234567-89ab-cdef-0123-456789abcdef0"}) {
        // Starting from a real id makes an unwanted write visible; a null start could hide one
        // that zeroes the value.
        TUUID out = id;
        EXPECT_FALSE(TUUID::TryParse(bad, out));
        EXPECT_EQ(out, id);
        EXPECT_TRUE(TUUID(TString(bad)).IsNull());
    }
    EXPECT_NE(TUUID::CreateUUID(), TUUID::CreateUUID());
}

// A path from a system call hands the same bytes back to the next one, whatever they are.
TEST(TPath, NativeBytesComeBackAsTheSystemGaveThem)
{
    // The samples hold a lone 0xE9, a leading UTF-8 mark that a decoder might drop, and 0xFF 0xFE,
    // which never occur in UTF-8.
    for (const std::string bytes : {"/dumps/w\xe9rker.4242.dmp", "\xef\xbb\xbfworker.1.dmp", "/d/\xff\xfe/x.log"}) {
        const TPath path = TPath::FromNative(bytes);
        EXPECT_EQ(path.NativeBytes(), bytes);
        // Splitting and joining must keep the bytes too. The second sample has no separator, so
        // its Parent is empty and the join returns the file name alone.
        EXPECT_EQ((path.Parent() / path.Filename()).NativeBytes(), bytes);
    }
}
