/*
 * Converts severities to and from names, collects named values into log objects and formats them
 * as JSON through LogJson. It also holds the process-wide function that supplies activity
 * information, which is replaced and copied under a mutex.
 */
#include "qorcoreplatform/TLog.h"

#include "qorcoreplatform/TLogJson.h"

#include <algorithm>
#include <mutex>

namespace TLog {

TString SeverityToString(Severity severity)
{
    switch (severity) {
    case Trace: return u"trace";
    case Detail: return u"detail";
    case Info: return u"info";
    case Warn: return u"warn";
    case Error: return u"error";
    case Fatal: return u"fatal";
    case Off: return u"off";
    }
    return u"info";
}

Severity SeverityFromString(const TString& text)
{
    // "debug" and "warning" are accepted as aliases, so "debug" read and written back becomes
    // "detail".
    static const std::pair<const char16_t*, Severity> names[] = {
        {u"trace", Trace}, {u"detail", Detail}, {u"debug", Detail}, {u"info", Info},
        {u"warn", Warn},   {u"warning", Warn},  {u"error", Error},  {u"fatal", Fatal},
    };
    const QString t = text.trimmed();
    for (const auto& [name, severity] : names) {
        if (t.compare(QStringView(name), Qt::CaseInsensitive) == 0)
            return severity;
    }
    // Unknown or empty text gives Off, as does "off" itself, which is not in the table.
    return Off;
}

const Value::Members& Value::GetMembers() const
{
    static const Members none;
    // The shared empty list keeps the returned reference valid for a value without members.
    return m_members ? *m_members : none;
}

Object::Object(const std::map<TString, Value>& fields) : Object()
{
    for (const auto& [k, v] : fields)
        m_members->emplace_back(k, v);
}

Object::Object(const std::map<TString, TString>& fields) : Object()
{
    for (const auto& [k, v] : fields)
        m_members->emplace_back(k, Literal(v));
}

Object& Object::Add(const TString& name, const Value& value)
{
    // Appends without looking for the name, so adding a name twice keeps both entries.
    m_members->emplace_back(name, value);
    return *this;
}

std::string Formatter::FormatUtf8(const Value& value)
{
    return LogJson::Dump(LogJson::FromValue(value));
}

TString Formatter::Format(const Value& value)
{
    return TString::fromStdString(FormatUtf8(value));
}

namespace {
// Never destroyed, like the logger, so logging works while the process exits.
struct ActivitySlot {
    std::mutex mutex;
    ActivityInfoFactory::Function factory;
};
ActivitySlot& Activity()
{
    static ActivitySlot* slot = new ActivitySlot;
    return *slot;
}
} // namespace

void ActivityInfoFactory::SetFactoryFunction(Function fn)
{
    ActivitySlot& slot = Activity();
    std::lock_guard lock(slot.mutex);
    slot.factory = std::move(fn);
}

TString ActivityInfoFactory::CreateActivityInfo()
{
    ActivitySlot& slot = Activity();
    Function fn;
    {
        std::lock_guard lock(slot.mutex);
        // Copied so that the call runs unlocked: the function may itself call SetFactoryFunction
        // without deadlock.
        fn = slot.factory;
    }
    return fn ? fn() : TString();
}

} // namespace TLog
