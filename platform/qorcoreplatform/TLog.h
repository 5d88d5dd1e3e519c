#pragma once
// The logging facility's values: severities, log values and events.

#include "qorsys/QorvaneError.h"
#include "qorsys/TString.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace TLog {

enum Severity : int {
    Trace = 0,   // the metrics library's own trace output
    Detail = 1,
    Info = 2,
    Warn = 3,
    Error = 4,
    Fatal = 5,
    Off = 6,     // accepts nothing
};

// The severities that need no error information.
enum class NonErrorSeverity : int { Trace = 0, Detail = 1, Info = 2, Warn = 3 };

// Who may read an event; the file channels write every level.
enum AccessLevel : int { Public = 0, Internal = 1 };

// "trace", "detail", "info", "warn", "error", "fatal", "off".
TString SeverityToString(Severity severity);
// The severity a text names, ignoring case ("warning" and "debug" are understood
// too); Off (6) both for "Off" and for a text that names no severity.
Severity SeverityFromString(const TString& text);

// A log value: a text, or an object of named values kept in insertion order.
class Value {
public:
    using Members = std::vector<std::pair<TString, Value>>;

    Value() = default;
    bool IsObject() const { return m_members != nullptr; }
    const TString& Text() const { return m_text; }
    const Members& GetMembers() const;

protected:
    TString m_text;
    std::shared_ptr<Members> m_members;
};

class Literal : public Value {
public:
    explicit Literal(const TString& text) { m_text = text; }
};

class Object : public Value {
public:
    Object() { m_members = std::make_shared<Members>(); }
    explicit Object(const std::map<TString, Value>& fields);
    explicit Object(const std::map<TString, TString>& fields);
    Object& Add(const TString& name, const Value& value);
    Object& Add(const TString& name, const TString& text) { return Add(name, Literal(text)); }
};

// One log event: a key (the event's name) and its value, with optional error
// information; the logger stamps it with the activity of the calling thread.
class Event {
public:
    Event(const TString& key, const Value& value) : m_key(key), m_value(value) {}
    Event(const TString& key, const Value& value, TError::ErrorInfo error)
        : m_key(key), m_value(value), m_error(std::move(error)) {}

    const TString& GetKey() const { return m_key; }
    const Value& GetValue() const { return m_value; }
    const std::optional<TError::ErrorInfo>& GetError() const { return m_error; }
    const TString& GetActivity() const { return m_activity; }
    void SetActivity(const TString& activity) { m_activity = activity; }

private:
    TString m_key;
    Value m_value;
    std::optional<TError::ErrorInfo> m_error;
    TString m_activity;
};

// Renders a value as compact JSON text: a literal as a quoted string, an object as
// an object. A byte that is no UTF-8 (kept in a text as U+DC80 to U+DCFF) shows as the
// text "\xHH", any other invalid UTF-16 is replaced, never thrown on; every control
// character, U+007F to U+009F included, is a JSON escape.
class Formatter {
public:
    static TString Format(const Value& value);
    static std::string FormatUtf8(const Value& value);
};

// Makes the activity text that every event carries (empty: none). The thread-context
// step installs one that names the calling thread's context.
class ActivityInfoFactory {
public:
    using Function = std::function<TString()>;
    static void SetFactoryFunction(Function fn);
    static TString CreateActivityInfo();
};

} // namespace TLog
