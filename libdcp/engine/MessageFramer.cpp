// Stream framer and the message cutter built on it.
#include "dcp/MessageFramer.h"

#include "dcp/LogHook.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

namespace dcp {
namespace {

// First step by which a buffer grows towards a large request.
constexpr std::size_t kFramerGrowth = 64 * 1024;

} // namespace

MessageFramer::MessageFramer(ReadFunction read) : read_(std::move(read)), buffer_(std::make_shared<ByteVector>()) {}

// Calls read_ at most once, so Success may mean that only part of the request has arrived;
// complete() tells the difference. Lengths count from the start of the buffer and the request only
// rises: after Frame(12) completes, Frame(40) waits for 28 more bytes.
Status MessageFramer::Frame(ssize_t length)
{
    if (length < 0 || length > static_cast<ssize_t>(kMaxMessageLength)) {
        DCP_LOG(kLogError, "MessageFramer: request of " + std::to_string(length) +
                               " bytes is outside 0 to " + std::to_string(kMaxMessageLength) + " bytes.");
        return Status::E_Conn_Recv;
    }
    if (length > requested_) {
        requested_ = static_cast<int>(length);
        complete_ = false;
    }
    if (held_ >= requested_)
        return Status::Success;
    // Grow towards the request as bytes arrive, so that a header announcing
    // a large message costs memory only once the bytes are really there.
    if (static_cast<std::size_t>(held_) == buffer_->size()) {
        // Doubles with a floor of 64 KiB, capped at the request: for 200000 bytes the buffer grows
        // to 65536, 131072 and then 200000.
        std::size_t grown = std::max<std::size_t>(static_cast<std::size_t>(held_) * 2, held_ + kFramerGrowth);
        try {
            buffer_->resize(std::min<std::size_t>(grown, static_cast<std::size_t>(requested_)), 0);
        } catch (const std::exception &e) {
            DCP_LOG(kLogError, "MessageFramer: cannot hold " + std::to_string(requested_) + " bytes: " + e.what());
            return Status::E_Conn_Recv;
        }
    }
    int room = static_cast<int>(buffer_->size()) - held_;

    errno = 0;
    int r = read_(buffer_->data() + held_, room);
    // Saved at once, because building and writing the log text may change errno.
    int error = errno;
    if (r > 0 && r <= room) {
        held_ += r;
        DCP_LOG(kLogDebug, "Framer read " + std::to_string(r) + " bytes; now has " + std::to_string(held_) +
                               " of " + std::to_string(requested_) + " requested bytes.");
        complete_ = held_ == requested_;
        return Status::Success;
    }
    // A count above room cannot describe a valid read, so it fails like -1 and never moves held_
    // past the buffer.
    if (r == -1 || r > room) {
        DCP_LOG(kLogError, std::string("MessageFramer: Receive error...") + std::strerror(error));
        return Status::E_Conn_Recv;
    }
    if (r == 0) {
        DCP_LOG(kLogError, std::string("MessageFramer: Receive socket shutdown...") + std::strerror(error));
        return Status::E_Conn_Closed;
    }
    return Status::E_Unknown;
}

MessageStream::MessageStream(int headerLength, Decoder decoder, MessageFramer::ReadFunction read)
    : headerLength_(headerLength), decoder_(std::move(decoder)), read_(std::move(read))
{
}

// Success with a null message means that more steps are needed. One framer collects the header
// first and then the rest of the same message behind it.
Status MessageStream::Step(std::shared_ptr<ByteVector> &message)
{
    message.reset();
    if (!framer_) {
        framer_ = std::make_unique<MessageFramer>(read_);
        total_ = -1;
    }
    // While total_ is -1 the header is still being collected; afterwards total_ is the length of
    // the whole message.
    Status status = framer_->Frame(total_ < 0 ? headerLength_ : total_);
    if (status != Status::Success || !framer_->complete())
        return status;

    if (total_ < 0) {
        int total = decoder_(framer_->buffer());
        if (total < 0 || static_cast<u32>(total) > kMaxMessageLength) {
            DCP_LOG(kLogError, "MessageFramer: announced length " + std::to_string(total) +
                                   " is outside 0 to " + std::to_string(kMaxMessageLength) + " bytes.");
            framer_.reset();
            return Status::E_Conn_Recv;
        }
        // The total includes the header. One that is no larger falls through, and the header bytes
        // are delivered as the message.
        if (total > headerLength_) {
            total_ = total;
            return Status::Success;
        }
    }
    message = framer_->buffer();
    // The next message gets a new framer and buffer, so it cannot overwrite the one just handed
    // out.
    framer_.reset();
    return Status::Success;
}

} // namespace dcp
