// The whitelist's address ranges. Input: the list on the first line, then one address
// to look up per line. A malformed list or address is std::invalid_argument.

#include "FuzzSupport.h"
#include "IPC_Whitelist.h"

#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto lines = qorfuzz::Split(qorfuzz::AsText(data, size), "\n");
    std::unique_ptr<IPC_Whitelist> whitelist;
    try {
        whitelist = std::make_unique<IPC_Whitelist>(std::string(lines[0]));
    } catch (const std::invalid_argument&) {
        return 0;
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        try {
            (void)whitelist->IsWhitelisted(std::string(lines[i]));
        } catch (const std::invalid_argument&) {
        }
    }
    return 0;
}
