#pragma once
// Loading the crash reporter's JSON records from files as a run does, for the record
// targets. Load<T> ends an input quietly with the failures a record reader documents
// (QorvaneException, which includes the file layer's TPath::Exception, and
// Json::TypeError); anything else escapes to the fuzzer as a finding.
//
// What is loaded is saved and loaded again: the reporter reads back what it wrote, so
// the second load must give the same JSON as the first.

#include "FuzzSupport.h"
#include "Json.h"
#include "JsonFileSerializedObject.h"
#include "qorsys/QorvaneException.h"

#include <memory>
#include <string>
#include <string_view>

namespace qorfuzz {

// The input with "@ROOT@" expanded, written to `relative` (under the sandbox root) and
// loaded as a T; null when loading failed as documented.
template <typename T>
std::shared_ptr<T> LoadRecord(std::string_view input, const std::string& relative)
{
    const std::string path = Sandbox::Get().Write(relative, WithRoot(input));
    try {
        return QorErrorReporting::JsonFileSerializedObject::Load<T>(TPath(path));
    } catch (const QorvaneException&) {
    } catch (const QorErrorReporting::Json::TypeError&) {
    }
    return nullptr;
}

// Saves `record` beside the original and loads it again; a finding unless both loads
// give the same JSON.
template <typename T>
void CheckSavedRecordReadsBack(const T& record, const std::string& relative)
{
    namespace Json = QorErrorReporting::Json;
    const std::string first = Json::Write(record.ToJson());
    const TPath copy(Sandbox::Get().Root() + "/" + relative + ".saved");
    std::shared_ptr<T> again;
    try {
        QorErrorReporting::JsonFileSerializedObject::Save(copy, record);
        again = QorErrorReporting::JsonFileSerializedObject::Load<T>(copy);
    } catch (const std::exception& e) {
        Finding(relative + " as saved does not load again (" + e.what() + "): " + first);
    }
    const std::string second = Json::Write(again->ToJson());
    if (second != first)
        Finding(relative + " changes when saved and loaded again:\n  " + first + "\n  " + second);
}

} // namespace qorfuzz
