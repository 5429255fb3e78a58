// Accumulates the bytes of one incoming message from a stream socket.
//
// Frame(n) makes one read towards holding n bytes: called once per readable
// notification, first with the header length, then with the total length
// the header announced. Bytes already held stay at the front of the shared
// buffer, which grows towards the request as bytes arrive (at once for
// requests up to 64 KiB) and is exactly as long as the largest request once
// complete. A framer serves one message only.
//
// Frame returns Success (complete() tells whether the request is met),
// E_Conn_Recv on a read error, on a request below 0 or above
// kMaxMessageLength, or when the buffer cannot be allocated, and
// E_Conn_Closed when the peer closed the stream.
#ifndef DCP_MESSAGEFRAMER_H
#define DCP_MESSAGEFRAMER_H

#include "dcp/DcpTypes.h"
#include "dcp/Serialize.h"

#include <functional>
#include <memory>
#include <sys/types.h>

namespace dcp {

class MessageFramer {
public:
    // Reads at most length bytes into destination; returns the count read,
    // 0 when the peer closed the stream in order, -1 on error (errno set).
    using ReadFunction = std::function<int(u8 *destination, int length)>;

    explicit MessageFramer(ReadFunction read);

    Status Frame(ssize_t length);

    bool complete() const { return complete_; }
    int requested() const { return requested_; }
    int held() const { return held_; }
    // Once complete, exactly as long as the largest request; handed on
    // without copying.
    const std::shared_ptr<ByteVector> &buffer() const { return buffer_; }

private:
    ReadFunction read_;
    int requested_ = 0;
    int held_ = 0;
    bool complete_ = false;
    std::shared_ptr<ByteVector> buffer_;
};

// Cuts a byte stream into whole messages: a header of headerLength bytes,
// whose total length the decoder gives, then the rest. A total not larger
// than the header means a header-only message (DCP administrative messages
// announce 10). A total above kMaxMessageLength, or negative, is a receive
// error; the caller then ends the connection.
class MessageStream {
public:
    using Decoder = std::function<int(const std::shared_ptr<ByteVector> &header)>;

    MessageStream(int headerLength, Decoder decoder, MessageFramer::ReadFunction read);

    // One read step. On Success, message is set when a whole message is held
    // (the stream then starts on the next one) and left empty otherwise.
    Status Step(std::shared_ptr<ByteVector> &message);

    // The bytes of the message being cut, as far as asked for (unread bytes
    // zero); empty between messages. What a failed Step leaves behind.
    std::shared_ptr<ByteVector> Pending() const { return framer_ ? framer_->buffer() : nullptr; }

private:
    int headerLength_;
    Decoder decoder_;
    MessageFramer::ReadFunction read_;
    std::unique_ptr<MessageFramer> framer_;
    int total_ = -1; // -1 until the header is held
};

} // namespace dcp

#endif
