// Datagram socket wrapper (see zelSocket.h).
#ifndef ZEL_UDP_SOCKET_H
#define ZEL_UDP_SOCKET_H

#include <cstdint>
#include <string>
#include <vector>

#include "zelSocket.h"

namespace zel {

class UdpSocket : public Socket {
public:
    UdpSocket() = default;
    ~UdpSocket() override;
    UdpSocket &operator=(const int &descriptor) override;

    // One datagram of the whole vector to a dotted IPv4 address; bytes sent
    // or -1. A text that is not an address fails with EFAULT, sending and
    // recording nothing; otherwise the destination becomes the last send
    // address whether or not the send succeeded.
    int Send(const std::vector<uint8_t> &data, const std::string &address, uint16_t port);
    // One datagram into the vector's elements (up to its size, not
    // changed; a longer datagram is cut); bytes read or -1. On success the
    // sender becomes the last receive address and port. An empty vector
    // fails with EINVAL.
    int Receive(std::vector<uint8_t> &buffer);
    void GetLastSnd(std::string &address, uint16_t &port) const;
    void GetLastRcv(std::string &address, uint16_t &port) const;

private:
    std::string lastSndAddress;
    uint16_t lastSndPort = 0;
    std::string lastRcvAddress;
    uint16_t lastRcvPort = 0;
};

} // namespace zel

#endif
