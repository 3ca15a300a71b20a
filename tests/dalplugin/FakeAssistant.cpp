/*
 * Serves the assistant's message set from inside the test process, so the plug-in talks to it as
 * it would to a separate service. The constructor checks in the service name, puts that receive
 * right in a port set and starts a thread running Serve. Serve takes each request from the set,
 * passes it under mLock to the AssistantInterface overrides below, and sends the reply. Connect
 * adds each client port to the same set, so one loop handles every client. The test thread reads
 * Sets and calls NotifyDeviceStates under the same mLock, and Stall pauses the loop through
 * mServing.
 */
#include "FakeAssistant.h"

#include <chrono>
#include <cstring>

#include <mach/mig_errors.h>
#include <servers/bootstrap.h>

#include "protocol/dpa/ServerDispatch.h"
#include "protocol/dpa/StatesChanged.h"

namespace dalplugin_test {

namespace {

constexpr char kServiceName[] = "com.tovra.cmio.DPA.camera";
// Used both as the receive timeout and as the sleep while stalled, so mStop and mStalled are
// checked at least every 50 ms.
constexpr mach_msg_timeout_t kPollMs = 50;
constexpr mach_msg_size_t kMaxMessage = 8192;

// A reply that carries no descriptors and a nonzero RetCode is a MIG error reply: the handler did
// not take the request's rights or memory, so Serve must free them.
bool Rejected(const mig_reply_error_t& reply) {
    return !(reply.Head.msgh_bits & MACH_MSGH_BITS_COMPLEX) && reply.RetCode != KERN_SUCCESS;
}

// Wraps the vector in a span so handlers can pass a temporary, such as a braced list, straight
// into MakeArrayAnswer.
template <typename T>
int32_t Answer(const std::vector<T>& values, VMRegion& out) {
    return MakeArrayAnswer(std::span<const T>(values), out);
}

}  // namespace

// The order matters: the set exists before the service right joins it, and the thread starts last,
// so Serve never waits on an empty or null set. Return codes are not checked.
FakeAssistant::FakeAssistant() {
    mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_PORT_SET, &mPortSet);
    bootstrap_check_in(bootstrap_port, kServiceName, &mService);
    mach_port_move_member(mach_task_self(), mService, mPortSet);
    mThread = std::thread([this] { Serve(); });
}

// Serve sees mStop within one receive timeout or stall sleep, so join returns within about 50 ms
// plus any request being answered. The service and set rights are dropped only after the thread
// has stopped using them.
FakeAssistant::~FakeAssistant() {
    mStop = true;
    mThread.join();
    mach_port_mod_refs(mach_task_self(), mService, MACH_PORT_RIGHT_RECEIVE, -1);
    mach_port_mod_refs(mach_task_self(), mPortSet, MACH_PORT_RIGHT_PORT_SET, -1);
}

void FakeAssistant::Serve() {
    // Buffers are uint64_t vectors for alignment. The receive buffer also has room for the trailer
    // that mach_msg appends, and the extra word covers rounding down in the division.
    std::vector<uint64_t> in((kMaxMessage + MAX_TRAILER_SIZE) / 8 + 1);
    std::vector<uint64_t> out(kMaxMessage / 8 + 1);
    auto* request = reinterpret_cast<mach_msg_header_t*>(in.data());
    auto* reply = reinterpret_cast<mach_msg_header_t*>(out.data());
    while (!mStop) {
        // mServing is held from the stall check until the reply is sent, which is what lets Stall
        // wait for a request in flight.
        std::unique_lock<std::mutex> serving(mServing);
        if (mStalled) {
            serving.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            continue;
        }
        // Timeouts and any other receive failure, such as a message larger than the buffer, just
        // go round the loop again.
        if (mach_msg(request, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, kMaxMessage + MAX_TRAILER_SIZE,
                     mPortSet, kPollMs, MACH_PORT_NULL) != MACH_MSG_SUCCESS)
            continue;
        // Zeroes the reply header and return code so that dispatch starts from a clean reply.
        std::memset(reply, 0, sizeof(mig_reply_error_t));
        std::lock_guard<std::mutex> lock(mLock);
        Server::DispatchRequest(this, request, reply);
        // The reply port is cleared first because the error reply is still sent to it; destroying
        // the request would otherwise release that right.
        if (Rejected(*reinterpret_cast<mig_reply_error_t*>(reply))) {
            request->msgh_remote_port = MACH_PORT_NULL;
            mach_msg_destroy(request);
        }
        // If the send fails, the reply's rights and memory are destroyed so they are not leaked.
        if (mach_msg(reply, MACH_SEND_MSG, reply->msgh_size, 0, MACH_PORT_NULL,
                     MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL) != MACH_MSG_SUCCESS)
            mach_msg_destroy(reply);
    }
}

// Sets the flag, then takes mServing once. With true, this waits until a request already taken has
// been answered. After that, requests queue unread on the ports until Stall(false).
void FakeAssistant::Stall(bool stalled) {
    mStalled = stalled;
    std::lock_guard<std::mutex> wait(mServing);  // a request being taken is answered first
}

// Returns a copy taken under mLock, so the test reads it while the serving thread keeps appending.
std::vector<FakeAssistant::SetRecord> FakeAssistant::Sets() {
    std::lock_guard<std::mutex> lock(mLock);
    return mSets;
}

// Each registered port gets one notification and the list is then emptied, so a port receives a
// later notification only if the plug-in registers it again through GetDeviceStates.
void FakeAssistant::NotifyDeviceStates() {
    std::lock_guard<std::mutex> lock(mLock);
    for (PortRight& p : mDeviceNotifications)
        SendStatesChanged(p.Release(), kDeviceStatesChanged);
    mDeviceNotifications.clear();
}

// Each client gets a new receive port in the served set, so its requests arrive through Serve.
// Each call increases the count that tests read through Connects.
int32_t FakeAssistant::Connect(mach_port_t, int32_t, mach_port_t& clientPort) {
    mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &clientPort);
    mach_port_move_member(mach_task_self(), clientPort, mPortSet);
    ++mConnects;
    return 0;
}

// Dropping the last receive right also takes the port out of the set.
int32_t FakeAssistant::Disconnect(mach_port_t client) {
    mach_port_mod_refs(mach_task_self(), client, MACH_PORT_RIGHT_RECEIVE, -1);
    return 0;
}

// Keeps the notification port for NotifyDeviceStates. There is one entry per element of guids, and
// duplicates are kept: {5120, 5121, 5121} gives three entries with the same registry path.
int32_t FakeAssistant::GetDeviceStates(mach_port_t, PortRight& notificationPort,
                                       VMRegion& deviceStates) {
    mDeviceNotifications.push_back(std::move(notificationPort));
    std::vector<DeviceState> states(guids.size());
    for (size_t i = 0; i < guids.size(); ++i) {
        states[i].guid = guids[i];
        std::strcpy(states[i].registryPath, "IOService:/IOResources/IOVideoSampleDevice");
    }
    return Answer(states, deviceStates);
}

// The port is kept until the assistant is destroyed, and the request is answered with status 0 and
// no data.
int32_t FakeAssistant::GetProperties(mach_port_t, PortRight& notificationPort, uint64_t, uint64_t,
                                     const PropertyAddress&, VMRegion&) {
    mKeptPorts.push_back(std::move(notificationPort));
    return 0;
}

int32_t FakeAssistant::GetControls(mach_port_t, PortRight& notificationPort, uint64_t, uint64_t,
                                   VMRegion&) {
    mKeptPorts.push_back(std::move(notificationPort));
    return 0;
}

// Records the address and data bytes in arrival order. The qualifier and the notification flag are
// ignored.
int32_t FakeAssistant::SetPropertyState(mach_port_t, uint64_t, uint32_t,
                                        const PropertyAddress& address, Bytes, Bytes data) {
    mSets.push_back({address, std::vector<uint8_t>(data.begin(), data.end())});
    return 0;
}

// Answers by selector alone and ignores guid and qualifier; selectors not listed here get
// kUnknownProperty.
int32_t FakeAssistant::GetPropertyState(mach_port_t, uint64_t, const PropertyAddress& address,
                                        Bytes, VMRegion& data) {
    switch (address.selector) {
        case Selector::kStreamConfiguration:
            // Only the input scope gets the configured value; any other scope gets {0}, which
            // describes no streams.
            return Answer(
                address.scope == kScopeInput ? streamConfiguration : std::vector<uint32_t>{0},
                data);
        case Selector::kDeviceIsRunningSomewhere:
        case Selector::kClientSyncDiscontinuity:
            return MakeValueAnswer(uint8_t(0), data);
        case Selector::kExcludeNonDALAccess:
            return MakeValueAnswer(excludeNonDALAccess, data);
        case Selector::kHogMode:
        case Selector::kDeviceMaster:
            return MakeValueAnswer(int32_t(-1), data);
        case Selector::kFormatDescriptions:
            return Answer(formats, data);
        case Selector::kFormatDescription:
            return MakeValueAnswer(FrameType(0), data);
        case Selector::kFrameRates:
            return Answer(std::vector<double>{30.0}, data);
        case Selector::kFrameRate:
            return MakeValueAnswer(30.0, data);
        default:
            return Status::kUnknownProperty;
    }
}

// The frame port is kept, and no frames are ever sent on it.
int32_t FakeAssistant::StartStream(mach_port_t, uint64_t, PortRight& framePort, uint32_t,
                                   uint32_t) {
    mKeptPorts.push_back(std::move(framePort));
    return 0;
}

}  // namespace dalplugin_test
