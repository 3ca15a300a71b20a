// A connection to one phone as the peer manager sees it, and the interface it reports to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/wire/Messages.h"

class CClientNet {
public:
    virtual ~CClientNet() = default;
    // Sends all bytes or fails; callable from any thread.
    virtual bool Send(const void* data, size_t length) = 0;

    uint8_t uid[16] = {};  // the phone this connection belongs to
    bool usb = false;      // a USB transport of its own; TCP connections leave it false
};

// Every call arrives on the connection's own thread. A callback must never wait for the thread
// that destroys its connection.
class MClientNetCallBack {
public:
    // The first complete message has arrived.
    virtual void ClientNetConnected(CClientNet* connection) = 0;
    // The connection could not be made, or reading failed.
    virtual void ClientNetConnectionFailed(CClientNet* connection) = 0;
    // The connection ended normally: closed by the phone or silent for longer than the timeout.
    virtual void ClientNetDisconnected(CClientNet* connection) = 0;
    // A complete message: `message` addresses wire::MessageLength(*message) received bytes,
    // header first. The buffer is reused once this returns; copy what you keep.
    virtual void ClientNetData(CClientNet* connection, wire::Header* message) = 0;
    // A USB transport of its own reports a phone; `name` holds up to 256 bytes.
    virtual void ClientNetUsbPeer(const uint8_t* uid, wire::PeerType type, uint8_t* name) = 0;
    virtual ~MClientNetCallBack() = default;
};
