// The peer manager: the process-wide list of known phones, one connection at a time, dispatch of
// received messages, and decoding of the phone's audio. The engine derives from it and overrides
// the hooks.
//
// Threads: discovery reports arrive on the listener thread; the Client* callbacks and every
// message hook on the connection thread. The index-0 instance starts discovery in its
// constructor, before a derived object is complete: until Start() is called, what discovery
// finds goes into the list without calling hooks, and Start() makes one PeerListUpdated call for
// it. A derived class must call Stop() in its own destructor, so that no thread is still calling
// its hooks while it is being torn down.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <netinet/in.h>

#include "CClientNet.h"
#include "CMcast.h"
#include "LinkClock.h"
#include "MMcastCallBack.h"
#include "protocol/wire/Messages.h"

struct OpusDecoder;

class CClient : public MClientNetCallBack, public MMcastCallBack {
public:
    struct Peer {
        enum Status : int32_t {
            NotConnected = 0,
            ConnectionFailed = 1,
            Connecting = 2,
            Connected = 3,
        };
        int32_t type = 0;         // wire::PeerType from the announcement
        uint8_t uid[16] = {};     // unique within the list
        char name[256] = {};      // display name, always NUL-terminated
        sockaddr_in addr4 = {};   // last heard over IPv4, port 4699; all zero when unknown
        sockaddr_in6 addr6 = {};  // the same for IPv6, with its scope id; all zero when unknown
        bool usb = false;         // also reachable through a USB transport of its own
        Status status = NotConnected;
        // When last announced, on the clock of the instance that heard it; a record that came in
        // some other way counts as heard when first looked at.
        std::optional<double> heardAt;
    };

    // The known phones in order of discovery; the list owns its records. Hold `lock` while reading
    // or changing the list or any record.
    static std::vector<std::unique_ptr<Peer>> peerList;
    static std::mutex lock;
    // The process's one discovery listener; the instance with index 0 starts and stops it.
    static CMcast mcast;

    static constexpr size_t kPcmSamples = 23040;  // 480 ms at 48000 Hz
    static constexpr double kConnectionTimeout = 10.0;
    // The list holds at most this many phones. When a new one comes, a full list lets go of the
    // phone heard least recently, but never of one connecting or connected or one on USB.
    static constexpr size_t kMaxPeers = 64;
    // A phone announces itself about once a second; one not heard for this long has gone away
    // (connected and USB phones excepted).
    static constexpr double kPeerExpirySeconds = 15.0;

    // `clock` times connections and the age of peer records; it must outlive this object.
    CClient(wire::PeerType type, int index, const LinkClock& clock = LinkClock::System());
    ~CClient() override;
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    // Lets discovery reach the hooks from now on (see above).
    void Start();
    // Stops discovery (index 0) and ends the current connection, waiting for both threads. Must
    // not be called from a hook running on the connection thread.
    void Stop();
    // Starts a connection to a listed phone that is not connecting or connected already. On
    // failure the phone's record is removed. Not from a hook on the connection thread.
    bool Connect(const uint8_t* uid);
    void RemoveFromPeerList(const uint8_t* uid);
    void SetPeerStatus(const CClientNet* connection, Peer::Status status);
    bool Send(CClientNet* connection, const void* data, size_t length);
    bool SendVideoAckMsg(CClientNet* connection, float time);
    bool SendHmdStartMsg(CClientNet* connection);

    // MClientNetCallBack
    void ClientNetConnected(CClientNet* connection) override;
    void ClientNetConnectionFailed(CClientNet* connection) override;
    void ClientNetDisconnected(CClientNet* connection) override;
    void ClientNetData(CClientNet* connection, wire::Header* message) override;
    void ClientNetUsbPeer(const uint8_t* uid, wire::PeerType type, uint8_t* name) override;

    // MMcastCallBack
    void McastPeer(const uint8_t* uid, wire::PeerType type, const uint8_t* name,
                   const sockaddr* address) override;
    // Lets go of the phones that stopped announcing.
    void McastTick() override;

    // Hooks for the engine; all do nothing here. Message pointers address the complete received
    // message (wire::MessageBytes gives its bytes) and are valid only during the call.
    virtual void PeerListUpdated() {}
    virtual void PeerDisconnected() {}
    virtual void HandleHmdQueryMsg(CClientNet* /*connection*/, const wire::Header* /*msg*/) {}
    // Entries: wire::ParseCamInfo(wire::MessageBytes(&msg->hdr)) reads only what was received.
    virtual void HandleCamInfoMsg(CClientNet* /*connection*/, const wire::CamInfoMsg* /*msg*/) {}
    virtual void HandleCamButtonMsg(wire::CamButton /*button*/, int /*value*/) {}
    virtual void VideoFrame(uint8_t* /*data*/, int /*length*/, float /*time*/) {}
    // `length` in bytes: two per 16-bit mono sample at 48000 Hz.
    virtual void AudioFrame(int16_t* /*samples*/, int /*length*/) {}
    virtual void HandleVideoAckMsg(const wire::Header* /*msg*/) {}
    virtual void HandleMsg5(const wire::Header* /*msg*/) {}
    virtual void HandleMsg14(const wire::Header* /*msg*/) {}

protected:
    const wire::PeerType type_;
    const int index_;
    const LinkClock& clock_;

private:
    // What the listener calls: it reaches this object without a virtual call, so a report can
    // never meet a derived object still under construction.
    class DiscoverySink : public MMcastCallBack {
    public:
        explicit DiscoverySink(CClient& owner) : owner_(owner) {}
        void McastPeer(const uint8_t* uid, wire::PeerType type, const uint8_t* name,
                       const sockaddr* address) override;
        void McastTick() override;

    private:
        void ListChanged();  // PeerListUpdated, or noted for Start()
        CClient& owner_;
    };
    struct OpusDeleter {
        void operator()(OpusDecoder* d) const;
    };

    // Adds or refreshes a record heard at `now`; `address` may be null (USB transport). True
    // when the list changed. Takes `lock`.
    static bool StorePeer(const uint8_t* uid, wire::PeerType type, const uint8_t* name,
                          const sockaddr* address, bool usb, double now);
    static Peer* FindPeer(const uint8_t* uid);  // under `lock`
    // The age rules of the list, all under `lock`.
    static bool Evictable(const Peer& p);
    static double HeardAt(Peer& p, double now);
    static bool ExpireStale(double now);  // true when records went
    static bool MakeRoom(double now);     // false when the list is full of phones to keep
    static bool ExpireNow(double now);    // takes `lock`
    void SetStatusOf(const uint8_t* uid, bool usb, Peer::Status status, bool onlyIfActive);
    // After the application itself ended a connection: a record still connecting or connected
    // goes the way of an ended connection.
    void EndActiveStatus(const uint8_t* uid, bool usb);
    void DecodeAudio(std::span<const uint8_t> packet);

    DiscoverySink discoverySink_{*this};
    std::mutex hookGate_;                     // guards the two flags below
    bool hooksLive_ = false;                  // Start() was called
    bool pendingUpdate_ = false;              // discovery changed the list before that
    std::unique_ptr<CClientNet> connection_;  // the current connection, if any
    std::unique_ptr<OpusDecoder, OpusDeleter> opus_;
    std::unique_ptr<int16_t[]> pcm_;
};
