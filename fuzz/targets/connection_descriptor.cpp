// Connection descriptors ("qor.tcp://host:port", "qor.domain://dir/domain/name") as
// the protocol server reads them from its command line and from registrants. A text
// either fails with std::invalid_argument (or std::out_of_range for a port) or gives a
// descriptor whose text parses again to the same descriptor.

#include "FuzzSupport.h"
#include "IPC_ConnectionDescriptor.h"

#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(qorfuzz::AsText(data, size));
    std::shared_ptr<IPC_ConnectionDescriptor> descriptor;
    try {
        descriptor = IPC_ConnectionDescriptor::Parse(text);
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const std::out_of_range&) {
        return 0;
    }
    if (!descriptor)
        qorfuzz::Finding("Parse returned no descriptor for '" + text + "'");
    std::shared_ptr<IPC_ConnectionDescriptor> again;
    try {
        again = IPC_ConnectionDescriptor::Parse(descriptor->str());
    } catch (const std::exception& e) {
        qorfuzz::Finding("the text of '" + text + "' does not parse again: '" + descriptor->str() + "': " + e.what());
    }
    if (again->str() != descriptor->str() || again->isTCP() != descriptor->isTCP() ||
        again->isDomain() != descriptor->isDomain())
        qorfuzz::Finding("'" + text + "' gives '" + descriptor->str() + "', which parses to '" + again->str() + "'");
    return 0;
}
