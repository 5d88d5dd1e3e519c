// Listen-mode registrations as a registrant sends them to the protocol server: the
// length, the callback descriptor's text, the descriptor parsed and its callback
// checked against a Unix-domain and a TCP listen descriptor. Input: the bytes the
// registrant sends before it closes. The server refuses a bad registrant through a
// std::exception (it logs the what() and goes on), so only crashes and memory count.

#include "BytesConnection.h"
#include "FuzzSupport.h"
#include "IPC_ConnectionDescriptor.h"
#include "ListenRegistration.h"

#include <filesystem>
#include <stdexcept>

namespace {

std::shared_ptr<IPC_ConnectionDescriptor> g_listenDomain;
std::shared_ptr<IPC_ConnectionDescriptor> g_listenTcp;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The process works in the sandbox: a registrant names the listen directory as "listen".
    std::filesystem::create_directories(qorfuzz::Sandbox::Get().Root() + "/listen");
    g_listenDomain = IPC_ConnectionDescriptor::Parse("qor.domain://listen/domain/qorprotosrv.listen");
    g_listenTcp = IPC_ConnectionDescriptor::Parse("qor.tcp://127.0.0.1:auto");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qorfuzz::BytesConnection connection(qorfuzz::AsText(data, size));
    std::shared_ptr<IPC_ConnectionDescriptor> callback;
    try {
        callback = IPC_ConnectionDescriptor::Parse(ListenRegistration::Read(connection).toStdString());
    } catch (const std::exception&) {
        return 0;
    }
    for (const auto& listen : {g_listenDomain, g_listenTcp}) {
        try {
            ListenRegistration::CheckCallback(*callback, *listen);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
