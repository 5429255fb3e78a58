/*
 * Gives connections their identity: an endpoint value that can be compared, ordered and printed,
 * and a number drawn from a shared atomic counter. The counter is increased before use, so the
 * first connection gets 1.
 */
#include "dcp/Connection.h"

#include "dcp/NameTables.h"

#include "zelLogger.h"

#include <tuple>

namespace dcp {

std::atomic<u32> Connection::masterId{0};

bool operator==(const ConnectionInfo &a, const ConnectionInfo &b)
{
    return a.type == b.type && a.ipAddress == b.ipAddress && a.ipPort == b.ipPort;
}

bool operator!=(const ConnectionInfo &a, const ConnectionInfo &b)
{
    return !(a == b);
}

bool operator<(const ConnectionInfo &a, const ConnectionInfo &b)
{
    return std::make_tuple(std::cref(a.ipAddress), static_cast<u32>(a.type), a.ipPort) <
           std::make_tuple(std::cref(b.ipAddress), static_cast<u32>(b.type), b.ipPort);
}

std::ostream &operator<<(std::ostream &os, const ConnectionInfo &info)
{
    os << std::endl;
    os << "Connection Information: " << std::endl;
    os << "\ttype      = " << info.type << std::endl;
    os << "\tipAddress = " << info.ipAddress << std::endl;
    os << "\tipPort    = " << info.ipPort << std::endl;
    return os;
}

Connection::Connection(ConnectionType type, const std::string &ipAddr, u16 port)
    : info{type, ipAddr, port}, id(++masterId)
{
    ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "CTOR(" << id << ")";
}

Connection::~Connection()
{
    ZEL_LOG(zel::LogLevel::DEEP_TRACE) << "DTOR(" << id << ")";
}

} // namespace dcp
