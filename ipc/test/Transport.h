/*
 * Supplies the parameter values and name suffixes for socket tests that run once per transport.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

// The loopback transports every socket test runs over.
enum class Transport
{
    TcpV4,
    TcpV6,
    Domain,
};

inline const auto kAllTransports = testing::Values(Transport::TcpV4, Transport::TcpV6, Transport::Domain);

inline std::string TransportName(const testing::TestParamInfo<Transport>& info)
{
    switch (info.param)
    {
    case Transport::TcpV4: return "TcpV4";
    case Transport::TcpV6: return "TcpV6";
    // A new enumerator without its own case would also be named Domain.
    default: return "Domain";
    }
}
