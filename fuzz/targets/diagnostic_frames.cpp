// The diagnostic protocol's frames and requests as a client sends them on the
// "request" connection, through the dispatcher the protocol server runs for a client,
// and the same messages as the admin connection answers them. Input: the bytes the
// client sends before it closes. A framing error ends the client (ProtocolError), and
// no answer may show the value of a secret option.

#include "BytesConnection.h"
#include "FuzzSupport.h"
#include "IPC_Connection.h"
#include "qorcore/AppConfig.h"
#include "qormixins/DiagnosticDispatcher.h"
#include "qormixins/ExternalProtocolServices.h"
#include "qormixins/PipeMessageSink.h"
#include "qormixins/PipeMessageSource.h"
#include "qormixins/ProtocolError.h"

using ExternalProtocol::Location;
using ExternalProtocol::PipeMessageSink;
using ExternalProtocol::PipeMessageSource;

namespace {

const std::string kSecret = "fuzz-secret-7d1c";

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    AppOptions::Map options;
    options.SetOption(u"Language", u"de");
    options.SetOption(u"ProxyPassword", TString::fromStdString(kSecret));
    options.SetOption(u"ServiceToken", TString::fromStdString(kSecret));
    AppConfig::GetInstance().SetAppOptions(options);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input = qorfuzz::AsText(data, size);
    const RefCntPtr<ExternalProtocolServices> services = ExternalProtocolServices::Instance();

    qorfuzz::BytesConnection requestConnection(input);
    qorfuzz::BytesConnection responseConnection({}, true);
    qorfuzz::BytesConnection dataConnection({});
    PipeMessageSource request(u"request", requestConnection, Location::Server);
    PipeMessageSink response(u"response", responseConnection, Location::Server);
    PipeMessageSink bulk(u"data", dataConnection, Location::Server);
    services->BeginClient();
    const RefCntPtr<ExternalProtocol::IDispatcher> dispatcher = services->MakeDispatcher(nullptr, nullptr, {}, false);
    try {
        while (!dispatcher->IsDone())
            dispatcher->ProcessNext(request, response, bulk);
    } catch (const IPC_Connection::ipc_connection_closed&) {
    } catch (const ExternalProtocol::ProtocolError&) {
    }
    dispatcher->Finish();

    qorfuzz::BytesConnection adminConnection(input);
    PipeMessageSource admin(u"admin", adminConnection, Location::Server);
    std::string answers = responseConnection.Kept();
    try {
        for (;;)
            answers += DiagnosticDispatcher::HandleAdmin(admin.Read());
    } catch (const IPC_Connection::ipc_connection_closed&) {
    } catch (const ExternalProtocol::ProtocolError&) {
    }
    // (An Echo gives back what the client sent, secret or not.)
    if (answers.find(kSecret) != std::string::npos && input.find(kSecret) == std::string_view::npos)
        qorfuzz::Finding("an answer shows the value of a secret option");
    return 0;
}
