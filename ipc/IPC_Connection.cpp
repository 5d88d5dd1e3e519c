/*
 * Integer and string transfers reduce here to the virtual byte-level Read and Write, so those
 * overloads inherit their all-or-throw behaviour, and MakeConnection picks the concrete connection
 * from the descriptor's dynamic type.
 */
#include "IPC_Connection.h"

#include "IPC_DomainSocketConnectionDescriptor.h"
#include "IPC_SocketConnection.h"
#include "IPC_SocketConnectionDescriptor.h"

void IPC_Connection::Read(uint32_t& value)
{
    Read(reinterpret_cast<char*>(&value), sizeof(value));
}

// Both ends must share a byte order: 1 leaves a little-endian host as 01 00 00 00, which a
// big-endian reader would take as 16777216.
void IPC_Connection::Write(uint32_t value)
{
    Write(reinterpret_cast<const char*>(&value), sizeof(value));
}

void IPC_Connection::Write(const std::string& text, bool withTerminator)
{
    // c_str() ends with the zero byte, so the terminator goes out in the same transfer.
    Write(text.c_str(), text.size() + (withTerminator ? 1 : 0));
}

std::unique_ptr<IPC_Connection> IPC_Connection::MakeConnection(const std::shared_ptr<IPC_ConnectionDescriptor>& descriptor)
{
    // A null descriptor fails both casts and so ends in the throw below.
    if (auto tcp = std::dynamic_pointer_cast<IPC_SocketConnectionDescriptor>(descriptor))
        return std::make_unique<IPC_SocketConnection>(tcp->GetHostName().c_str(), tcp->GetPort());
    if (auto domain = std::dynamic_pointer_cast<IPC_DomainSocketConnectionDescriptor>(descriptor))
        return std::make_unique<IPC_SocketConnection>(domain->GetDirectoryName(), domain->GetDomainName());
    throw std::range_error("Unknown descriptor type");
}
