/*
 * Frames a byte stream into one length-prefixed message at a time: Space() asks for the header,
 * then exactly the rest of the announced length, and Received() advances and classifies.
 */
#include "MessageFramer.h"

#include <algorithm>

namespace wire {

MessageFramer::MessageFramer() : buffer_(std::make_unique<uint8_t[]>(kMaxMessageLength)) {}

size_t MessageFramer::Wanted() const {
    if (inHand_ < sizeof(Header)) return sizeof(Header);
    return MessageLength(ParseHeader({buffer_.get(), inHand_}));
}

std::span<uint8_t> MessageFramer::Space() {
    if (refused_) return {};
    return {buffer_.get() + inHand_, Wanted() - inHand_};
}

MessageFramer::Step MessageFramer::Received(size_t n) {
    inHand_ += std::min(n, Space().size());
    if (refused_) return Step::kTooLong;
    if (inHand_ < sizeof(Header)) return Step::kNeedMore;
    const size_t total = Wanted();
    // Refused before any byte past the header is asked for, so Space() never reaches beyond the
    // buffer.
    if (total > kMaxMessageLength) {
        refused_ = true;
        return Step::kTooLong;
    }
    if (inHand_ < total) return Step::kNeedMore;
    inHand_ = 0;
    return Step::kMessage;
}

void MessageFramer::Reset() {
    inHand_ = 0;
    refused_ = false;
}

}  // namespace wire
