// Splits the byte stream of a phone connection into whole messages, without doing any I/O: the
// reader receives into Space() and reports how many bytes arrived. Reads never run past the
// message in hand, so the buffer holds one message at a time, header first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "Messages.h"

namespace wire {

class MessageFramer {
public:
    enum class Step {
        kNeedMore,  // the message in hand is not whole yet
        kMessage,   // Message() is whole
        kTooLong,   // the announced length exceeds kMaxMessageLength; the stream is unusable
    };

    MessageFramer();

    // Where the next received bytes go: the rest of the header, then the rest of the announced
    // length. Empty once a length was refused.
    std::span<uint8_t> Space();
    // `n` bytes were written at the start of Space(); more than its size counts as its size.
    Step Received(size_t n);
    // The message Received() last reported whole: MessageLength(*Message()) bytes, valid until
    // bytes are next written into Space().
    Header* Message() { return reinterpret_cast<Header*>(buffer_.get()); }
    // Forgets the message in hand and a refused length.
    void Reset();

private:
    size_t Wanted() const;  // bytes of the message in hand, as far as its header tells

    std::unique_ptr<uint8_t[]> buffer_;
    size_t inHand_ = 0;
    bool refused_ = false;
};

}  // namespace wire
