#pragma once
// A file-system path value with "/" as separator. Joining never doubles a separator,
// and a component that starts with "/" is appended, not taken as a new root.

#include "qorsys/QorvaneException.h"
#include "qorsys/TString.h"

#include <functional>
#include <string>
#include <vector>

class TPath {
public:
    // Errors of the file layer. Texts start with "TFilesystem: " for a path that is
    // missing or cannot be moved (NotFoundOrUnmovable), and "TLockFile: " for a lock held
    // elsewhere (TLockFile::HeldElsewhere). Callers tell them apart by type, never by text:
    // a path may hold either word.
    class Exception : public QorvaneException {
    public:
        using QorvaneException::QorvaneException;
        // The failure of a system call on the path `pathText`, with its error number.
        Exception(const TString& message, int systemError, const TString& pathText,
                  const TError::ErrorInfo& info = TError::ErrorInfo())
            : QorvaneException(message, info), m_systemError(systemError), m_pathText(pathText)
        {
        }
        // The failed system call's error number (errno); 0 when no system call failed.
        int SystemError() const { return m_systemError; }
        // The path the failed call was made on, as text; empty when not known.
        const TString& FailedPathText() const { return m_pathText; }

    private:
        int m_systemError = 0;
        TString m_pathText;
    };
    // A path that is not there (ENOENT, ENOTDIR), or one that cannot be moved: the kind of
    // path error the driver reports as such, whatever its text says.
    class NotFoundOrUnmovable : public Exception {
    public:
        using Exception::Exception;
    };

    TPath() = default;
    TPath(const TString& text) : m_text(text) {}
    TPath(const QString& text) : m_text(text) {}
    TPath(const char16_t* text) : m_text(text) {}
    TPath(const char* utf8) : m_text(TString::fromUtf8(utf8)) {}
    TPath(const std::string& utf8) : m_text(TString::fromStdString(utf8)) {}

    // Paths from the bytes a system call returned (the local 8-bit encoding, UTF-8 here),
    // read without loss: NativeBytes gives the same bytes back, whatever they are (TString).
    static TPath FromNative(const std::string& bytes) { return TPath(TString::fromLocal8Bit(bytes.data(), qsizetype(bytes.size()))); }

    TPath operator/(const TPath& component) const;
    TPath& operator/=(const TPath& component) { return *this = *this / component; }

    TPath Parent() const;
    TPath Filename() const;
    // The last extension without its dot ("gz" for "a.tar.gz"); empty when there is none.
    TString Extension() const;
    // The file name without its last extension.
    TString Stem() const;
    // The last extension replaced by `extension` (given with or without its dot), or added.
    TPath ReplaceExtension(const TString& extension) const;
    // The text appended to the path as it stands ("a.dmp" + ".manifest").
    TPath Concat(const TString& text) const { return TPath(TString(m_text + text)); }

    bool IsEmpty() const { return m_text.isEmpty(); }
    bool IsAbsolute() const { return m_text.startsWith(u'/'); }
    // True when this path lies inside `directory` (or is it), compared by components.
    bool IsInside(const TPath& directory) const;

    const TString& NativeString() const { return m_text; }
    const TString& GenericString() const { return m_text; }
    // The bytes to hand to system calls: those of the name as the system gave it.
    std::string NativeBytes() const { return m_text.toStdString(); }
    std::string ToUtf8() const { return m_text.toStdString(); }

    // Components; an absolute path starts with "/". Empty and "." components are dropped.
    std::vector<TString> toVector() const;
    static TPath fromVector(const std::vector<TString>& components);

    int Compare(const TPath& other) const { return m_text.compare(other.m_text); }
    bool operator==(const TPath& other) const { return m_text == other.m_text; }
    bool operator<(const TPath& other) const { return m_text < other.m_text; }

private:
    TString m_text;
};

template <>
struct std::hash<TPath> {
    size_t operator()(const TPath& p) const noexcept { return std::hash<TString>()(p.NativeString()); }
};
