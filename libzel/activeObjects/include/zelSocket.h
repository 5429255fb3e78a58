// Thin owners of one IPv4 socket descriptor. They do not create sockets:
// the user calls socket() and stores the descriptor and its errno here.
// The wrapper closes the descriptor when destroyed and keeps the error
// number of its own failed calls. Nothing throws or logs; a failure is -1
// with the error number in GetLastError.
#ifndef ZEL_SOCKET_H
#define ZEL_SOCKET_H

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace zel {

class Socket {
public:
    Socket() = default;
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    // Shuts an open descriptor down both ways and closes it.
    virtual ~Socket();

    // Stores descriptor and takes ownership of it. A descriptor held before
    // is not closed here (its user may have closed it already): use Close.
    virtual Socket &operator=(const int &descriptor);

    int GetDescriptor() const { return descriptor.load(); }
    bool IsOpen() const { return descriptor.load() != -1; }
    // Shuts down and closes the descriptor now; it becomes -1.
    void Close();

    // errno of the socket() call that made the descriptor.
    void SetOpenError(int error) { openError = error; }
    int GetOpenError() const { return openError; }

    // Error number of the last failed call, reset to 0 by the reading.
    int GetLastError() { return lastError.exchange(0); }
    int PeekLastError() const { return lastError.load(); }

    uint16_t GetFamily() const { return family; }
    int GetSocketType() const { return socketType; }
    int GetProtocol() const { return protocol; }

protected:
    // Records an adopted descriptor with its family, type and protocol.
    Socket(int descriptor, uint16_t family, int socketType, int protocol);

    // Fills an IPv4 address; false when text is not a dotted IPv4 address.
    static bool MakeAddress(const std::string &text, uint16_t port, sockaddr_in &addr);
    // Stores errno as the last error and clears errno.
    void KeepErrno();

    std::atomic<int> descriptor{-1};
    uint16_t family = 0;
    int socketType = 0;
    int protocol = 0;
    int openError = 0;
    std::atomic<int> lastError{0};
};

} // namespace zel

#endif
