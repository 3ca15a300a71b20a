// One accepted TCP connection from the application: whole-message sends from any thread, and
// framing of the received byte stream with every length bounded before use.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

#include <posix/UniqueFd.h>

#include "protocol/wire/MessageFramer.h"

namespace phonesim {

using posix::UniqueFd;

class Connection {
public:
    enum class ReadResult { kMessage, kIdle, kClosed, kError };

    explicit Connection(UniqueFd fd);

    // Sends all bytes as one unit (messages from different threads never interleave). Waits at
    // most a few seconds for a full send buffer; false when the connection is gone or stuck.
    bool Send(std::span<const uint8_t> message);

    // Waits up to waitMs for bytes. kMessage: `message` holds one complete message, header
    // first, valid until the next call. kError: a length beyond the protocol limit, or a
    // socket error.
    ReadResult Receive(int waitMs, std::span<const uint8_t>& message);

    // Ends the connection for both directions; blocked sends and reads return.
    void Shutdown();

private:
    UniqueFd fd_;
    std::mutex sendMutex_;
    wire::MessageFramer framer_;
};

}  // namespace phonesim
