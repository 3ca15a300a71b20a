/*
 * Keeps one process-wide list of phones, guarded by `lock`, and one connection per instance.
 * Discovery and USB reports go into StorePeer, which refreshes a record or adds one after expiring
 * stale records and making room. Connect picks a stored address, marks the record Connecting and
 * starts a CSocketServer. Its callbacks move the status through SetStatusOf and pass each message
 * to ClientNetData, which dispatches it to the hooks. PeerListUpdated is called only after `lock`
 * is released.
 */
#include "CClient.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "AdbPoll.h"
#include "CSocketServer.h"
#include "ErrorLog.h"
#include "common/ClockAndErrors.h"

// Declared in this order so that the listener stops before the list it reports into goes away.
std::vector<std::unique_ptr<CClient::Peer>> CClient::peerList;
std::mutex CClient::lock;
CMcast CClient::mcast;

namespace {

constexpr int kSampleRate = 48000;

// True when all n bytes are zero; an all-zero address means the address is unknown.
bool AllZero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + n, [](uint8_t x) { return x == 0; });
}

// Two word compares: this runs for every record on every announcement from anyone.
bool SameUid(const uint8_t* a, const uint8_t* b) {
    // memcpy lets the 16 bytes be compared as two 64-bit words whatever the alignment of the
    // arrays.
    uint64_t x[2], y[2];
    std::memcpy(x, a, sizeof x);
    std::memcpy(y, b, sizeof y);
    return x[0] == y[0] && x[1] == y[1];
}

// The synthetic identifiers the debug-bridge poll gives USB phones.
bool IsUsbUid(const uint8_t* uid) {
    // Matches {k, 0, ..., 0} with k from 1 to 4, the form MakeUsbPeer gives.
    return uid[0] >= 1 && uid[0] <= CAdbPoll::kMaxUsbPeers && AllZero(uid + 1, 15);
}

void CollectErrorDesc() {
    char text[kErrorDescMax + 1];
    GetErrorDesc(text);  // collecting clears the log; the text goes no further
}

}  // namespace

void CClient::OpusDeleter::operator()(OpusDecoder* d) const {
    opus_decoder_destroy(d);
}

CClient::CClient(wire::PeerType type, int index, const LinkClock& clock)
    : type_(type), index_(index), clock_(clock), pcm_(std::make_unique<int16_t[]>(kPcmSamples)) {
    if (index_ == 0) mcast.SetCallBack(&discoverySink_);
    int err = 0;
    opus_.reset(opus_decoder_create(kSampleRate, 1, &err));
}

CClient::~CClient() {
    // The connection thread and the listener call into this object: both stop first.
    connection_.reset();
    if (index_ == 0) mcast.SetCallBack(nullptr);
    opus_.reset();
    CAdbPoll::KillServer();
    // Only instance 0 clears the shared list, after its listener was detached above.
    if (index_ == 0) {
        std::lock_guard<std::mutex> guard(lock);
        peerList.clear();
    }
}

void CClient::Start() {
    bool pending = false;
    {
        // The flag is set and the pending note taken in one critical section. A report that races
        // with Start either sees hooksLive_ and calls the hook itself, or leaves a note that is
        // reported below.
        std::lock_guard<std::mutex> guard(hookGate_);
        hooksLive_ = true;
        pending = std::exchange(pendingUpdate_, false);
    }
    // Called outside hookGate_, so a slow hook does not hold up ListChanged on the listener
    // thread.
    if (pending) PeerListUpdated();
}

void CClient::DiscoverySink::McastPeer(const uint8_t* uid, wire::PeerType type, const uint8_t* name,
                                       const sockaddr* address) {
    // StorePeer is true only for a new record, or when expiry removed some, so a phone's repeated
    // announcements cause no hook calls.
    if (StorePeer(uid, type, name, address, false, owner_.clock_.Now())) ListChanged();
}

void CClient::DiscoverySink::McastTick() {
    if (ExpireNow(owner_.clock_.Now())) ListChanged();
}

void CClient::DiscoverySink::ListChanged() {
    {
        std::lock_guard<std::mutex> guard(owner_.hookGate_);
        if (!owner_.hooksLive_) {
            owner_.pendingUpdate_ = true;
            return;
        }
    }
    owner_.PeerListUpdated();
}

void CClient::McastTick() {
    if (ExpireNow(clock_.Now())) PeerListUpdated();
}

void CClient::Stop() {
    if (index_ == 0) mcast.SetCallBack(nullptr);
    connection_.reset();
}

CClient::Peer* CClient::FindPeer(const uint8_t* uid) {
    if (!uid) return nullptr;
    for (const auto& p : peerList)
        if (SameUid(p->uid, uid)) return p.get();
    return nullptr;
}

bool CClient::Evictable(const Peer& p) {
    const bool idle = p.status == Peer::NotConnected || p.status == Peer::ConnectionFailed;
    // A record is kept while connecting or connected, while flagged usb, or while its uid has the
    // USB form, even after the flag is cleared.
    return idle && !p.usb && !IsUsbUid(p.uid);
}

double CClient::HeardAt(Peer& p, double now) {
    // A record that has no time yet is given `now`, so its age starts at zero when first looked
    // at.
    if (!p.heardAt) p.heardAt = now;
    return *p.heardAt;
}

bool CClient::ExpireStale(double now) {
    const size_t before = peerList.size();
    std::erase_if(peerList, [now](const std::unique_ptr<Peer>& p) {
        // Strictly older than 15 s: at now = 100, a record heard at 84 goes and one heard at 85
        // stays.
        return Evictable(*p) && now - HeardAt(*p, now) > kPeerExpirySeconds;
    });
    return peerList.size() != before;
}

bool CClient::MakeRoom(double now) {
    if (peerList.size() < kMaxPeers) return true;
    auto oldest = peerList.end();
    // Strict < keeps the earliest-listed record among equally old ones.
    for (auto it = peerList.begin(); it != peerList.end(); ++it)
        if (Evictable(**it) &&
            (oldest == peerList.end() || HeardAt(**it, now) < HeardAt(**oldest, now)))
            oldest = it;
    // Nothing evictable: every record is connecting, connected or USB, and the new phone is not
    // added.
    if (oldest == peerList.end()) return false;
    peerList.erase(oldest);
    return true;
}

bool CClient::ExpireNow(double now) {
    std::lock_guard<std::mutex> guard(lock);
    return ExpireStale(now);
}

bool CClient::StorePeer(const uint8_t* uid, wire::PeerType type, const uint8_t* name,
                        const sockaddr* address, bool usb, double now) {
    if (!uid) return false;
    std::lock_guard<std::mutex> guard(lock);
    Peer* p = FindPeer(uid);
    const bool isNew = p == nullptr;
    if (isNew) {
        // Stale records go first, so a full list frees their places before evicting a live phone.
        // When still no room is made, the return value tells the caller of any expiry.
        const bool expired = ExpireStale(now);
        if (!MakeRoom(now)) return expired;
        p = peerList.emplace_back(std::make_unique<Peer>()).get();
        std::memcpy(p->uid, uid, sizeof p->uid);
        p->type = type;
    }
    // Each family overwrites only its own field, so a phone heard on both keeps both addresses;
    // other families and a null address leave them as they are.
    if (address && address->sa_family == AF_INET)
        std::memcpy(&p->addr4, address, sizeof p->addr4);
    else if (address && address->sa_family == AF_INET6)
        std::memcpy(&p->addr6, address, sizeof p->addr6);
    p->heardAt = now;
    // The usb flag is only set here; SetStatusOf clears it when a USB connection ends.
    if (usb) p->usb = true;
    if (name && name[0]) {
        // Reads only up to the terminator, so a short name need not fill 256 bytes.
        const char* text = reinterpret_cast<const char*>(name);
        // At most 255 bytes are copied and the rest zeroed, so the name stays terminated; an empty
        // or null name keeps the old one.
        const size_t n = strnlen(text, sizeof p->name - 1);
        std::memcpy(p->name, text, n);
        std::memset(p->name + n, 0, sizeof p->name - n);
    }
    // A refresh gives false even when the name or address changed, so it triggers no
    // PeerListUpdated.
    return isNew;
}

void CClient::McastPeer(const uint8_t* uid, wire::PeerType type, const uint8_t* name,
                        const sockaddr* address) {
    if (StorePeer(uid, type, name, address, false, clock_.Now())) PeerListUpdated();
}

void CClient::ClientNetUsbPeer(const uint8_t* uid, wire::PeerType type, uint8_t* name) {
    if (StorePeer(uid, type, name, nullptr, true, clock_.Now())) PeerListUpdated();
}

bool CClient::Connect(const uint8_t* uid) {
    // Stays zeroed, with ss_family 0, when the record is missing, already connecting or connected,
    // or has neither address; the uid is then removed if listed.
    sockaddr_storage address{};
    {
        std::lock_guard<std::mutex> guard(lock);
        const Peer* p = FindPeer(uid);
        if (p && (p->status == Peer::NotConnected || p->status == Peer::ConnectionFailed)) {
            if (!AllZero(&p->addr4, sizeof p->addr4))
                std::memcpy(&address, &p->addr4, sizeof p->addr4);
            else
                std::memcpy(&address, &p->addr6, sizeof p->addr6);
        }
    }
    if (address.ss_family == 0) {
        RemoveFromPeerList(uid);
        return false;
    }
    if (connection_) {
        // The phone we leave is no longer connected; its record must not keep saying so.
        uint8_t oldUid[16];
        // The uid and usb flag are copied before reset destroys the connection object that holds
        // them.
        std::memcpy(oldUid, connection_->uid, sizeof oldUid);
        const bool oldUsb = connection_->usb;
        connection_.reset();
        // onlyIfActive leaves alone a record that the connection's own callbacks already marked
        // failed or not connected.
        EndActiveStatus(oldUid, oldUsb);
    }
    {
        // Marked before the thread starts, so its first message cannot be overwritten.
        std::lock_guard<std::mutex> guard(lock);
        // The list was unlocked meanwhile, so the record is looked up again, and no connection
        // starts if it has gone.
        Peer* p = FindPeer(uid);
        if (!p) return false;
        p->status = Peer::Connecting;
    }
    auto connection = std::make_unique<CSocketServer>(this, kConnectionTimeout, clock_);
    CSocketServer* socket = connection.get();
    // Owned by connection_ before Connect runs; if Connect fails it stays there until the next
    // Connect, Stop or destruction resets it.
    connection_ = std::move(connection);
    if (!socket->Connect(reinterpret_cast<const sockaddr*>(&address), uid)) {
        RemoveFromPeerList(uid);
        return false;
    }
    return true;
}

void CClient::RemoveFromPeerList(const uint8_t* uid) {
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto it = std::find_if(peerList.begin(), peerList.end(), [uid](const auto& p) {
            return uid && std::memcmp(p->uid, uid, sizeof p->uid) == 0;
        });
        if (it == peerList.end()) return;
        peerList.erase(it);
    }
    // Runs after the lock is released, and only when a record was erased.
    PeerListUpdated();
}

void CClient::SetPeerStatus(const CClientNet* connection, Peer::Status status) {
    if (connection) SetStatusOf(connection->uid, connection->usb, status, false);
}

void CClient::EndActiveStatus(const uint8_t* uid, bool usb) {
    SetStatusOf(uid, usb, Peer::NotConnected, true);
}

void CClient::SetStatusOf(const uint8_t* uid, bool usb, Peer::Status status, bool onlyIfActive) {
    bool changed = false;
    bool remove = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        Peer* p = FindPeer(uid);
        if (!p) return;
        if (onlyIfActive && p->status != Peer::Connecting && p->status != Peer::Connected) return;
        changed = p->status != status;
        p->status = status;
        if (status == Peer::NotConnected || status == Peer::ConnectionFailed) {
            // An ended USB connection clears the usb flag and removes the record only if no
            // network address is known either. An ended network connection forgets both addresses,
            // which the next announcement restores, and removes the record unless it is still usb.
            if (usb) {
                p->usb = false;
                remove = AllZero(&p->addr4, sizeof p->addr4) && AllZero(&p->addr6, sizeof p->addr6);
            } else {
                std::memset(&p->addr4, 0, sizeof p->addr4);
                std::memset(&p->addr6, 0, sizeof p->addr6);
                remove = !p->usb;
            }
        }
    }
    if (remove) {
        RemoveFromPeerList(uid);
        return;
    }
    // A change to Connecting is never reported here; Connect sets that status directly.
    if (changed && status != Peer::Connecting) PeerListUpdated();
}

void CClient::ClientNetConnected(CClientNet* connection) {
    // A new stream: the last phone's decoder state would colour its first packets.
    if (opus_) opus_decoder_ctl(opus_.get(), OPUS_RESET_STATE);
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        Peer* p = FindPeer(connection->uid);
        if (!p) return;
        changed = p->status != Peer::Connected;
        p->status = Peer::Connected;
    }
    if (changed) PeerListUpdated();
}

void CClient::ClientNetConnectionFailed(CClientNet* connection) {
    // PeerDisconnected runs before the record is marked failed and possibly removed; on a
    // disconnect the record is updated first.
    PeerDisconnected();
    SetPeerStatus(connection, Peer::ConnectionFailed);
}

void CClient::ClientNetDisconnected(CClientNet* connection) {
    SetPeerStatus(connection, Peer::NotConnected);
    PeerDisconnected();
}

void CClient::ClientNetData(CClientNet* connection, wire::Header* message) {
    const std::span<const uint8_t> msg = wire::MessageBytes(message);
    const uint32_t length = uint32_t(msg.size());
    EmptyFunc();
    switch (message->Type()) {
        case wire::kDisco:
        case wire::kPhoneIgnored13:
            break;
        case wire::kCloseConnection:
            SetPeerStatus(connection, Peer::NotConnected);
            PeerDisconnected();
            break;
        case wire::kHmdQuery:
            // The hook sees the query first, then the error log is cleared, and the start message
            // is sent back on the same connection.
            HandleHmdQueryMsg(connection, message);
            CollectErrorDesc();
            SendHmdStartMsg(connection);
            break;
        case wire::kPhoneIgnored5:
            HandleMsg5(message);
            break;
        case wire::kVideoAck:
            HandleVideoAckMsg(message);
            break;
        case wire::kPhoneIgnored14:
            HandleMsg14(message);
            break;
        case wire::kAudioFrame:
            DecodeAudio(wire::Payload(msg));
            break;
        case wire::kVideoFrame:
            // A frame without its time field is not a frame.
            if (const auto time = wire::ParseFrameTime(msg)) {
                // The frame body follows the fixed VideoFrameMsg part, and its length is the rest
                // of the message.
                uint8_t* data = reinterpret_cast<uint8_t*>(message) + sizeof(wire::VideoFrameMsg);
                VideoFrame(data, int(length - sizeof(wire::VideoFrameMsg)), *time);
            }
            break;
        case wire::kCamInfo:
            CollectErrorDesc();
            HandleCamInfoMsg(connection, reinterpret_cast<const wire::CamInfoMsg*>(message));
            break;
        case wire::kCamButtonType:
            // A press without both its fields carries no button to show.
            if (length >= sizeof(wire::CamButtonMsg)) {
                const wire::CamButtonMsg b = wire::ParseCamButton(msg);
                HandleCamButtonMsg(wire::CamButton(b.button), b.value);
            }
            break;
        default:  // 0, the application's own types, the unused ones and above the last
            MyErr(errc::kUnknownMessage);
            break;
    }
}

void CClient::DecodeAudio(std::span<const uint8_t> packet) {
    // An empty packet would make the decoder invent 480 ms of concealment audio.
    if (!opus_ || packet.empty()) return;
    // At most kPcmSamples samples are written, and the result counts samples of the one channel.
    // So a 20 ms packet gives 960 samples and an AudioFrame length of 1920 bytes; a negative
    // result drops the packet.
    const int n = opus_decode(opus_.get(), packet.data(), opus_int32(packet.size()), pcm_.get(),
                              int(kPcmSamples), 0);
    if (n >= 0) AudioFrame(pcm_.get(), 2 * n);
}

bool CClient::Send(CClientNet* connection, const void* data, size_t length) {
    return connection && connection->Send(data, length);
}

bool CClient::SendVideoAckMsg(CClientNet* connection, float time) {
    const wire::Bytes msg = wire::MakeVideoAck(time);
    return Send(connection, msg.data(), msg.size());
}

bool CClient::SendHmdStartMsg(CClientNet* connection) {
    const wire::Bytes msg = wire::MakeHeaderOnly(wire::kHmdStart);
    return Send(connection, msg.data(), msg.size());
}
