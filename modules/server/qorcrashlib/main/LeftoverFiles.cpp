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

} // namespace

LeftoverFiles::LeftoverFiles(const Json::Value& json)
{
    for (const auto& [name, value] : Json::GetObject(json)) {
        if (!value.is_array() || !Json::KeyIs(name, s_FilesKey))
            continue;
        for (const Json::Value& file : Json::GetArray(value))
            if (file.is_string())
                m_files.insert(TPath(TString::fromStdString(Json::GetString(file))));
    }
}

std::shared_ptr<LeftoverFiles> LeftoverFiles::LoadFrom(const TPath& dataDirectory)
{
    const TPath path = dataDirectory / TPath(s_FileName);
    if (Filesystem::GetInstance()->FileExists(path)) {
        try {
            return Load<LeftoverFiles>(path);
        } catch (const QorvaneException& e) {
            Logger::Log(TLog::Warn, e.CollateMessagesForLog());
        } catch (const Json::TypeError& e) {
            Logger::Log(TLog::Warn, TString::fromUtf8(e.what()));
        }
    }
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
    return json;
}

void LeftoverFiles::Remember(const TPath& file)
{
    m_changed = m_files.insert(file).second || m_changed;
}

void LeftoverFiles::KeepOnly(const std::set<TPath>& listed)
{
    std::set<TPath> kept;
    std::set_intersection(m_files.begin(), m_files.end(), listed.begin(), listed.end(), std::inserter(kept, kept.end()));
    m_changed = m_changed || kept.size() != m_files.size();
    m_files = std::move(kept);
}

void LeftoverFiles::SaveChanges()
{
    if (!m_changed)
        return;
    try {
        if (m_files.empty())
            Filesystem::GetInstance()->RemovePath(GetFilePath());
        else
            Save();
        m_changed = false;
    } catch (const std::exception& e) {
        Logger::Log(TLog::Warn, TFormat(u"The record of the files left in the dump directories, '%1', cannot be "
                                        u"written; they may be reported again. %2",
                                        GetFilePath().NativeString(), TString::fromUtf8(e.what())));
    }
}

} // namespace QorErrorReporting
