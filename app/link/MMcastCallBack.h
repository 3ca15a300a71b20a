// What the discovery listener reports to: one call per valid announcement, on its thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "protocol/wire/Messages.h"

class MMcastCallBack {
public:
    // `uid` holds 16 bytes, `name` up to 256 (NUL-terminated when shorter); `address` is the
    // phone's IPv4 or IPv6 socket address with port 4699. Valid only during the call.
    virtual void McastPeer(const uint8_t* uid, wire::PeerType type, const uint8_t* name,
                           const sockaddr* address) = 0;
    // About once a second while the listener runs, whether or not anything was heard.
    virtual void McastTick() {}
    virtual ~MMcastCallBack() = default;
};
