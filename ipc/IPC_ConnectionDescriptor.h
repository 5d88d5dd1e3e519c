#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

// One end point of the socket library, named by a text of the form scheme "://" rest.
// Descriptors are immutable after construction and may be shared between threads.
class IPC_ConnectionDescriptor
{
public:
    using ParseFunction =
        std::function<std::shared_ptr<IPC_ConnectionDescriptor>(const std::string& scheme, const std::string& rest)>;
    using Registry = std::map<std::string, ParseFunction>;

    virtual ~IPC_ConnectionDescriptor() = default;

    // The descriptor text; parsing it again gives an equal value.
    virtual const std::string& str() const = 0;
    virtual bool isTCP() const { return false; }
    virtual bool isDomain() const { return false; }
    virtual bool isNamedPipe() const { return false; }

    // Makes a descriptor from its text. Throws std::invalid_argument for a text without "://" or with an
    // unknown scheme (compared exactly, with case), and whatever the scheme's parser throws.
    static std::shared_ptr<IPC_ConnectionDescriptor> Parse(const std::string& text);

    // The schemes known to Parse. Filled on first use; read without a lock afterwards.
    static const Registry& GetRegistry();
};
