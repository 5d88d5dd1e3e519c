/*
 * Turns command-line arguments into an option map and masks secret values in texts meant for the
 * log. The parser passes a rejected argument through the same masking before it puts it into an
 * error text.
 */
#include "qorcore/QorvaneCmdLine.h"

#include "qorsys/TFormat.h"

AppOptions::Map QorvaneCmdLine::ParseCmdLine(int argc, char** argv, std::list<TString>& errors)
{
    AppOptions::Map options;
    for (int i = 1; i < argc; ++i) {
        const TString argument = TString::fromLocal8Bit(argv[i]);
        // An empty key is refused too: both "-D" and "-D=x" define nothing.
        if (!argument.startsWith(u"-D") || argument.size() == 2 || argument.at(2) == u'=') {
            errors.push_back(TFormat(u"Unrecognized argument '%1': expected -DKey or -DKey=Value",
                                     MaskSecretArgument(argument)));
            continue;
        }
        // The first '=' splits the argument, so "-DKey=a=b" sets Key to "a=b".
        const qsizetype eq = argument.indexOf(u'=');
        if (eq < 0)
            options.SetOption(argument.mid(2), TString());
        else
            options.SetOption(argument.mid(2, eq - 2), argument.mid(eq + 1));
    }
    return options;
}

TString QorvaneCmdLine::MaskSecretArgument(const TString& argument)
{
    const qsizetype eq = argument.indexOf(u'=');
    if (eq < 0)
        return argument;
    // Only the part before the '=' is searched, so "Note=token" stays as it is.
    const QStringView key = QStringView(argument).left(eq);
    for (const char16_t* word : {u"password", u"secret", u"token", u"credential"}) {
        if (key.contains(QStringView(word), Qt::CaseInsensitive))
            return argument.left(eq + 1) + u"***";
    }
    return argument;
}
