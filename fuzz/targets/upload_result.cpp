// Upload results as a package state file holds them: an object, or an array of objects,
// read from a file. A result that is read is written and read again unchanged.

#include "FuzzSupport.h"
#include "Filesystem.h"
#include "Json.h"
#include "UploadResult.h"
#include "qorsys/QorvaneException.h"

#include <optional>

using namespace QorErrorReporting;

namespace {

void Exercise(const Json::Value& value)
{
    if (!value.is_object())
        return;
    std::optional<UploadResult> result;
    try {
        result.emplace(Json::GetObject(value));
    } catch (const Json::TypeError&) {
        return;
    }
    const Json::Object written = result->ToJsonObject();
    const UploadResult again(written);
    if (Json::Write(Json::Value(again.ToJsonObject())) != Json::Write(Json::Value(written)))
        qorfuzz::Finding("an upload result changes when written and read again: " + Json::Write(Json::Value(written)) +
                         " -> " + Json::Write(Json::Value(again.ToJsonObject())));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& sandbox = qorfuzz::Sandbox::Get();
    sandbox.Reset();
    const std::string path = sandbox.Write("data/results.json", qorfuzz::AsText(data, size));
    Json::Value value;
    try {
        value = Json::Parse(Filesystem::GetInstance()->LoadTextFile(TPath(path)).toStdString());
    } catch (const std::exception&) {
        return 0; // no JSON (or no text): the record reader sets the file aside
    }
    if (value.is_array()) {
        for (const Json::Value& entry : value)
            Exercise(entry);
    } else {
        Exercise(value);
    }
    return 0;
}
