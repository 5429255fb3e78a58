// Stream socket wrapper (see zelSocket.h).
#ifndef ZEL_TCP_SOCKET_H
#define ZEL_TCP_SOCKET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zelSocket.h"

namespace zel {

class TcpSocket : public Socket {
public:
    TcpSocket() = default;
    // Adopts a connected stream descriptor (one from accept, say).
    explicit TcpSocket(int descriptor);
    ~TcpSocket() override;
    TcpSocket &operator=(const int &descriptor) override;

    // Connects to a dotted IPv4 address; 0 or -1. A text that is not an
    // address fails with EFAULT and nothing is attempted.
    int Connect(const std::string &address, uint16_t port);
    // One send of the whole vector, never raising SIGPIPE; bytes sent or -1.
    int Send(const std::vector<uint8_t> &data);
    // One send of length bytes from data, the same way; the count sent may
    // be short of length.
    int Send(const uint8_t *data, std::size_t length);
    // One recv into the vector's elements (up to its size, which is not
    // changed); bytes read, 0 at the peer's end, or -1. An empty vector
    // fails with EINVAL: a zero-length read would look like the end.
    int Receive(std::vector<uint8_t> &buffer);
    void GetLastRcv(std::string &address, uint16_t &port) const;

private:
    std::string lastRcvAddress;
    uint16_t lastRcvPort = 0;
};

} // namespace zel

#endif
