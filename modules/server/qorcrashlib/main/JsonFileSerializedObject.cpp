#include "JsonFileSerializedObject.h"

#include "Logger.h"
#include "qorcoreplatform/TFile.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/TFormat.h"

#include <memory>

namespace QorErrorReporting {

namespace {

constexpr int kMaxSetAsideNames = 100;

void RemoveQuietly(Filesystem* fs, const TPath& path)
{
    try {
        fs->RemovePath(path);
    } catch (const std::exception&) {
        // Only a leftover temporary file; the failure being reported matters more.
    }
}

} // namespace

void JsonFileSerializedObject::Save()
{
    if (m_filePath.IsEmpty())
        throw QorvaneException(u"Cannot save object as the path is not set",
                               TError::ErrorInfo(QorErrorsError::AutoGenError_0x8F2348D8()));
    Save(m_filePath, *this);
}

void JsonFileSerializedObject::Save(const TPath& path, const JsonFileSerializedObject& record)
{
    // Built first: a record that cannot describe itself leaves no file behind, and neither
    // does one that could not be read back.
    const std::string text = Json::Write(record.ToJson());
    if (text.size() > record.MaxRecordBytes())
        throw RecordTooLarge(TFormat(u"Record '%1' would hold %2 bytes, more than the %3 bytes it may hold to be read "
                                     u"back; it is not written.",
                                     path.NativeString(), std::uint64_t(text.size()), record.MaxRecordBytes()));

    // A save that failed is the file layer's exception when a call on the file failed (a
    // full disk, a read-only file system), with that call's error, which tells a local
    // failure from any other; without one, the platform's.
    const TError::ErrorInfo info(QorErrorsError::AutoGenError_0x8F23BD92());
    Filesystem* fs = Filesystem::GetInstance();
    // A new name for every save, created exclusively: records lie also in crash folders
    // that other processes write, where a fixed name could hold a link planted in advance.
    const TPath temporary = TemporaryPathBeside(path);
    std::unique_ptr<TFile> out;
    try {
        out = fs->CreateNewFile(temporary);
    } catch (const TPath::Exception& e) {
        ThrowPathError(TFormat(u"Failed to open file for writing: '%1'", path.NativeString()), path, e.SystemError(), info);
    }
    try {
        try {
            out->Write(text.data(), text.size());
            out->Close();
        } catch (const TPath::Exception& e) {
            ThrowPathError(TFormat(u"Failed to write file: '%1'", path.NativeString()), path, e.SystemError(), info);
        }
        // The size check catches a file that lost bytes without any call reporting it.
        if (fs->FileSize(temporary) != text.size())
            ThrowPathError(TFormat(u"Failed to write file: '%1'", path.NativeString()), path, 0, info);
        fs->SyncFile(temporary);
        fs->RenamePath(temporary, path);
    } catch (...) {
        out.reset();
        RemoveQuietly(fs, temporary);
        throw;
    }
}

Json::Value JsonFileSerializedObject::ReadJson(const TPath& path, bool setAside, std::uint64_t maxBytes)
{
    Filesystem* fs = Filesystem::GetInstance();
    std::uint64_t size = 0;
    TString text;
    try {
        size = fs->FileSize(path);
        if (size <= maxBytes)
            text = fs->LoadTextFile(path);
    } catch (const TPath::NotFoundOrUnmovable&) {
        throw;
    } catch (const TPath::Exception& e) {
        // Refused or failed by the system this time (no permission now, an I/O error):
        // nothing is known of the content, which a later read may get whole.
        throw Unreadable(e.GetMessage(), e.SystemError(), path.NativeString());
    }
    if (size > maxBytes) {
        const TString refusal = TFormat(u"File '%1' holds %2 bytes, more than the %3 bytes a record or manifest may "
                                        u"hold; it is not read.",
                                        path.NativeString(), size, maxBytes);
        Logger::Log(TLog::Warn, refusal);
        if (setAside)
            SetAside(path);
        throw RecordTooLarge(refusal);
    }
    try {
        return Json::Parse(text.toStdString());
    } catch (const Json::NestedTooDeep&) {
        // As a file too large: no later read of it would go otherwise.
        const TString refusal = TFormat(u"File '%1' nests arrays and objects deeper than the %2 levels a record or "
                                        u"manifest may hold; it is not read.",
                                        path.NativeString(), Json::kMaxParseDepth);
        Logger::Log(TLog::Warn, refusal);
        if (setAside)
            SetAside(path);
        throw RecordTooLarge(refusal);
    } catch (const std::exception&) {
        if (setAside)
            SetAside(path);
        throw QorvaneException(TFormat(u"Failed to read following content as JSON: '%1'", text));
    }
}

void JsonFileSerializedObject::SetAside(const TPath& path)
{
    Filesystem* fs = Filesystem::GetInstance();
    TPath target = path.Concat(u".corrupt");
    for (int n = 2; fs->FileExists(target) && n <= kMaxSetAsideNames; ++n)
        target = path.Concat(TFormatVerbatim(u".%1.corrupt", n));
    TString failure = u"every name for the copy is taken";
    if (!fs->FileExists(target)) {
        try {
            fs->RenamePath(path, target);
            Logger::Log(TLog::Warn, TFormat(u"Record file '%1' could not be read and was moved aside to '%2'.",
                                            path.NativeString(), target.NativeString()));
            return;
        } catch (const std::exception& e) {
            failure = TString::fromUtf8(e.what());
        }
    }
    Logger::Log(TLog::Warn, TFormat(u"Record file '%1' could not be read and could not be moved aside: %2",
                                    path.NativeString(), failure));
}

void JsonFileSerializedObject::SetFilePath(const TPath& path)
{
    if (!m_filePath.IsEmpty())
        throw QorvaneException(
            TFormat(u"Object is already serialized to a different location.Use RenameFilePath to change serialized "
                    u"file location.Current serialization path is: '%1'.",
                    m_filePath.NativeString()),
            TError::ErrorInfo(QorErrorsError::AutoGenError_0x8F2378B2()));
    m_filePath = path;
}

void JsonFileSerializedObject::RenameFilePath(const TPath& path)
{
    Filesystem* fs = Filesystem::GetInstance();
    if (!fs->FileExists(path)) {
        fs->RenamePath(m_filePath, path);
        m_filePath = path;
        return;
    }
    if (path.Compare(m_filePath) != 0)
        throw QorvaneException(TFormat(u"Cannot rename file because destination already exists!Original file: '%1'. "
                                       u"Destination file: '%2'",
                                       m_filePath.NativeString(), path.NativeString()),
                               TError::ErrorInfo(QorErrorsError::AutoGenError_0x8F2361B6()));
    Logger::Log(TLog::Warn, TFormat(u"Not renaming file because destination already exists. %1", m_filePath.NativeString()));
}

TString JsonFileSerializedObject::UnexpectedParameterInJSonMessage(const TString& name)
{
    return TFormat(u"Ignoring unexpected parameter '%1' in JSON string", name);
}

} // namespace QorErrorReporting
