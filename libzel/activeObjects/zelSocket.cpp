/*
 * Wraps IPv4 TCP and UDP sockets around one atomic descriptor, which the object closes when
 * destroyed. Calls that take an address first parse its dotted text and fail with EFAULT, before
 * any system call, if that does not work. Failures return -1 and leave the reason in lastError;
 * success does not reset lastError, so read it only after a -1.
 */
#include "zelSocket.h"
#include "zelTcpSocket.h"
#include "zelUdpSocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zel {

// --- Socket ---

Socket::Socket(int descriptor_, uint16_t family_, int socketType_, int protocol_)
    : descriptor(descriptor_), family(family_), socketType(socketType_), protocol(protocol_)
{
}

Socket::~Socket()
{
    Close();
}

Socket &Socket::operator=(const int &fd)
{
    descriptor = fd;
    return *this;
}

void Socket::Close()
{
    // The exchange hands the descriptor to one caller only, so concurrent or repeated calls close
    // it once. shutdown comes first because close alone does not wake a thread blocked in recv.
    int fd = descriptor.exchange(-1);
    if (fd != -1) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
}

bool Socket::MakeAddress(const std::string &text, uint16_t port, sockaddr_in &addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Strict dotted quad: no host names, no short or hexadecimal forms.
    return inet_pton(AF_INET, text.c_str(), &addr.sin_addr) == 1;
}

// Call straight after the failed system call, before anything else can overwrite errno.
void Socket::KeepErrno()
{
    lastError = errno;
    errno = 0;
}

namespace {

void DottedText(const sockaddr_in &addr, std::string &text, uint16_t &port)
{
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf);
    text = buf;
    port = ntohs(addr.sin_port);
}

} // namespace

// --- TcpSocket ---

TcpSocket::TcpSocket(int fd) : Socket(fd, AF_INET, SOCK_STREAM, IPPROTO_TCP) {}

TcpSocket::~TcpSocket() = default;

// Needed because the implicit copy assignment of this class hides the base operator=.
TcpSocket &TcpSocket::operator=(const int &fd)
{
    Socket::operator=(fd);
    return *this;
}

int TcpSocket::Connect(const std::string &address, uint16_t port)
{
    sockaddr_in addr;
    if (!MakeAddress(address, port, addr)) {
        lastError = EFAULT;
        return -1;
    }
    errno = 0;
    int rc = connect(descriptor.load(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    if (rc == -1)
        KeepErrno();
    return rc;
}

int TcpSocket::Send(const std::vector<uint8_t> &data)
{
    return Send(data.data(), data.size());
}

int TcpSocket::Send(const uint8_t *data, std::size_t length)
{
    errno = 0;
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed raises SIGPIPE, which ends
    // the process by default. The count returned may be less than length; sending the rest is up
    // to the caller.
    ssize_t n = send(descriptor.load(), data, length, MSG_NOSIGNAL);
    if (n == -1)
        KeepErrno();
    return static_cast<int>(n);
}

int TcpSocket::Receive(std::vector<uint8_t> &buffer)
{
    // A zero-length recv returns 0, which would look like the peer closing the connection. buffer
    // is not resized: only its first n bytes are new.
    if (buffer.empty()) {
        lastError = EINVAL;
        return -1;
    }
    errno = 0;
    ssize_t n = recv(descriptor.load(), buffer.data(), buffer.size(), 0);
    if (n == -1)
        KeepErrno();
    return static_cast<int>(n);
}

void TcpSocket::GetLastRcv(std::string &address, uint16_t &port) const
{
    address = lastRcvAddress;
    port = lastRcvPort;
}

// --- UdpSocket ---

UdpSocket::~UdpSocket() = default;

UdpSocket &UdpSocket::operator=(const int &fd)
{
    Socket::operator=(fd);
    return *this;
}

int UdpSocket::Send(const std::vector<uint8_t> &data, const std::string &address, uint16_t port)
{
    sockaddr_in addr;
    if (!MakeAddress(address, port, addr)) {
        lastError = EFAULT;
        return -1;
    }
    errno = 0;
    ssize_t n = sendto(descriptor.load(), data.data(), data.size(), 0,
                       reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    if (n == -1)
        KeepErrno();
    lastSndAddress = address;
    lastSndPort = port;
    return static_cast<int>(n);
}

int UdpSocket::Receive(std::vector<uint8_t> &buffer)
{
    if (buffer.empty()) {
        lastError = EINVAL;
        return -1;
    }
    sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    socklen_t len = sizeof from;
    errno = 0;
    ssize_t n = recvfrom(descriptor.load(), buffer.data(), buffer.size(), 0,
                         reinterpret_cast<sockaddr *>(&from), &len);
    if (n == -1) {
        KeepErrno();
        return -1;
    }
    // Reached only for a received datagram, so a failure keeps the previous sender. A result of 0
    // is a valid empty datagram, and one longer than buffer loses its tail.
    DottedText(from, lastRcvAddress, lastRcvPort);
    return static_cast<int>(n);
}

void UdpSocket::GetLastSnd(std::string &address, uint16_t &port) const
{
    address = lastSndAddress;
    port = lastSndPort;
}

void UdpSocket::GetLastRcv(std::string &address, uint16_t &port) const
{
    address = lastRcvAddress;
    port = lastRcvPort;
}

} // namespace zel
