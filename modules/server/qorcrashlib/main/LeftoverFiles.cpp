/*
 * Keeps a size-limited memory of file paths and crash names between runs, stored as one JSON
 * record. LoadFrom yields a record bound to its path, either filled by the constructor or empty.
 * The Remember and KeepOnly methods then change the two sets in memory, keeping a running byte
 * total that decides whether another name fits. Nothing reaches the disk until SaveChanges, which
 * acts only if a change was noted.
 */
#include "LeftoverFiles.h"

#include "Filesystem.h"
#include "Logger.h"
#include "qorsys/TFormat.h"

#include <algorithm>
#include <iterator>

namespace QorErrorReporting {

namespace {

const TString s_FileName = u"leftover-files.json";
const TString s_FilesKey = u"files";
const TString s_CrashesKey = u"crashes";

// Keeps only the members of `items` that `keep` accepts; returns the bytes that went.
template <typename T, typename Keep, typename Bytes>
std::uint64_t KeepOnlyIn(std::set<T>& items, Keep&& keep, Bytes&& bytes)
{
    // Doubles as the callers' change flag: a dropped name counts at least three bytes, its two
    // quotes and a comma, so zero means nothing was removed.
    std::uint64_t gone = 0;
    for (auto it = items.begin(); it != items.end();) {
        if (keep(*it)) {
            ++it;
        } else {
            // Measured before the erase, which destroys the element; erase then hands back the
            // next valid iterator.
            gone += bytes(*it);
            it = items.erase(it);
        }
    }
    return gone;
}

} // namespace

LeftoverFiles::LeftoverFiles(const Json::Value& json)
{
    for (const auto& [name, value] : Json::GetObject(json)) {
        const bool files = Json::KeyIs(name, s_FilesKey);
        if (!value.is_array() || !(files || Json::KeyIs(name, s_CrashesKey)))
            continue;
        for (const Json::Value& entry : Json::GetArray(value)) {
            if (!entry.is_string())
                continue;
            const TString text = TString::fromStdString(Json::GetString(entry));
            // A name listed twice is counted once, because only a real insertion adds to the
            // total. KeepOnly later subtracts each name once, so the two stay in step.
            if (files ? m_files.insert(TPath(text)).second : m_crashes.insert(text).second)
                m_bytes += BytesOf(text);
        }
    }
}

std::shared_ptr<LeftoverFiles> LeftoverFiles::LoadFrom(const TPath& dataDirectory)
{
    const TPath path = dataDirectory / TPath(s_FileName);
    Filesystem* fs = Filesystem::GetInstance();
    // Only this run writes the record now (it holds the data directory's lock).
    for (const TPath& temporary : fs->TemporaryFilesLeftBeside(path)) {
        try {
            fs->RemovePath(temporary);
        } catch (const std::exception&) {
            // Tried again by the next run.
        }
    }
    if (fs->FileExists(path)) {
        try {
            return Load<LeftoverFiles>(path);
        } catch (const QorvaneException& e) {
            Logger::Log(TLog::Warn, e.CollateMessagesForLog());
        } catch (const Json::TypeError& e) {
            Logger::Log(TLog::Warn, TString::fromUtf8(e.what()));
        }
    }
    // Load binds the path itself, but this new record has none yet, and SaveChanges needs one to
    // write or remove the file.
    auto empty = std::make_shared<LeftoverFiles>(Json::Value::object());
    empty->SetFilePath(path);
    return empty;
}

Json::Value LeftoverFiles::ToJson() const
{
    Json::Value files = Json::Value::array();
    for (const TPath& file : m_files)
        files.push_back(file.NativeString().toStdString());
    Json::Value json = Json::Value::object();
    json[s_FilesKey.toStdString()] = std::move(files);
    if (!m_crashes.empty()) {
        Json::Value crashes = Json::Value::array();
        for (const TString& crash : m_crashes)
            crashes.push_back(crash.toStdString());
        json[s_CrashesKey.toStdString()] = std::move(crashes);
    }
    return json;
}

std::uint64_t LeftoverFiles::BytesOf(const TString& name)
{
    // Measures the written form, so quotes and escapes count: D:\a has four characters, becomes
    // seven bytes with its doubled backslash and quotes, and counts as eight.
    return Json::Write(Json::Value(name.toStdString())).size() + 1; // and its comma
}

template <typename T>
bool LeftoverFiles::Add(std::set<T>& into, const T& item, const TString& text)
{
    if (into.count(item))
        return true;
    const std::uint64_t bytes = BytesOf(text);
    // With 1048570 bytes used, a name of eight would make 1048578, above the limit of 1048576, and
    // is refused with both set and total untouched.
    if (!Fits(bytes))
        return false;
    into.insert(item);
    m_bytes += bytes;
    m_changed = true;
    return true;
}

bool LeftoverFiles::Remember(const TPath& file)
{
    return Add(m_files, file, file.NativeString());
}

bool LeftoverFiles::RememberCrash(const TString& crash, const std::set<TPath>& files)
{
    // Sums only the files not yet known, before adding any, so a crash is never left half listed:
    // once the sum fits, each Remember below succeeds.
    std::uint64_t bytes = 0;
    for (const TPath& file : files)
        if (!m_files.count(file))
            bytes += BytesOf(file.NativeString());
    if (!Fits(bytes))
        return Add(m_crashes, crash, crash);
    for (const TPath& file : files)
        Remember(file);
    return true;
}

void LeftoverFiles::KeepOnly(const std::set<TPath>& listed)
{
    const std::uint64_t gone = KeepOnlyIn(
        m_files, [&](const TPath& file) { return listed.count(file) != 0; },
        [](const TPath& file) { return BytesOf(file.NativeString()); });
    // Gives the room back, so names refused earlier may fit after this.
    m_bytes -= gone;
    m_changed = m_changed || gone != 0;
}

void LeftoverFiles::KeepOnlyCrashes(const std::set<TString>& present)
{
    const std::uint64_t gone = KeepOnlyIn(
        m_crashes, [&](const TString& crash) { return present.count(crash) != 0; }, BytesOf);
    m_bytes -= gone;
    m_changed = m_changed || gone != 0;
}

void LeftoverFiles::SaveChanges()
{
    if (!m_changed)
        return;
    try {
        if (m_files.empty() && m_crashes.empty())
            Filesystem::GetInstance()->RemovePath(GetFilePath());
        else
            Save();
        // Reached only on success; after a failure the flag stays set and another call tries
        // again.
        m_changed = false;
    } catch (const std::exception& e) {
        Logger::Log(TLog::Warn, TFormat(u"The record of the files left in the dump directories, '%1', cannot be "
                                        u"written; they may be reported again. %2",
                                        GetFilePath().NativeString(), TString::fromUtf8(e.what())));
    }
}

} // namespace QorErrorReporting
