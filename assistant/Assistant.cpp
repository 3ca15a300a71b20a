/*
 * Runs the assistant's single object: the constructor makes the port set and the one virtual
 * device, and every request then passes through MessagesAndNotifications on the service loop. A
 * client joins in two steps: Connect makes its receive port with a no-senders notification and
 * parks it in mPendingClient, and AnswerConnect sends the reply itself and only then adds the
 * client to mClients. Device requests go through Forward, which holds mStateMutex while it looks
 * up the guid and runs the operation, turning a CAException into the request's status. A client's
 * death, by Disconnect or by no-senders notice, stops its streams and drops its registrations.
 * When no client is left, ClientDied destroys the devices and sets mExitPending, and
 * ExitIfNoClientLeft sends the last reply and then exits.
 */
#include "Assistant.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <mach/mach.h>
#include <mach/mig_errors.h>

#include "CAException.h"
#include "Diagnostics.h"
#include "protocol/dpa/ServerDispatch.h"

namespace CMIO::DPA::Sample::Server {

Assistant& Assistant::Instance() {
    // Made on the heap and never deleted, so std::exit runs no destructor for it; if the
    // constructor throws, the static stays uninitialised and the next call tries again.
    static Assistant* instance = new Assistant;
    return *instance;
}

Assistant::Assistant()
    : mDeviceStateNotifiers(
          kDeviceStatesChanged,
          "SampleAssistant::SendDeviceStatesChangedMessage() - Error sending notification to "
          "port %d - 0x%08X") {
    // Each client's receive port is moved into this set by Connect, so one receive on the set sees
    // every client's requests and no-senders notices; a failure here leaves Instance() by throwing
    // the Mach code.
    const kern_return_t kr =
        mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_PORT_SET, &mPortSet);
    if (kr != KERN_SUCCESS) {
        Log(kLogEvent, "Unable to create port set, Error: 0x%X (%s)", unsigned(kr), ErrorText(kr));
        throw CAException(kr);
    }
    // Makes the single device before any client can ask for device states.
    UpdateDeviceStates();
}

// No hardware discovery: the one virtual device is made once.
void Assistant::UpdateDeviceStates() {
    std::lock_guard lock(mStateMutex);
    // Notifications go out only when the count changed, e.g. 0 to 1; if make_unique throws, 0
    // equals 0 and nothing is sent.
    const size_t before = mDevices.size();
    if (mDevices.empty()) {
        try {
            mDevices.push_back(std::make_unique<Device>());
        } catch (...) {
            // The list stays empty.
        }
    }
    if (mDevices.size() != before) mDeviceStateNotifiers.SendAll();
}

Device* Assistant::FindDevice(uint64_t guid) const {
    // Every caller holds mStateMutex here; a null result becomes kNoDevice in Forward.
    for (const auto& d : mDevices)
        if (d->GetDeviceGUID() == guid) return d.get();
    return nullptr;
}

// Any exception that is not a CAException, whatever its type, becomes kFailed, which is how the
// function keeps noexcept.
int32_t Assistant::StatusOf(std::exception_ptr e) noexcept {
    try {
        std::rethrow_exception(e);
    } catch (const CAException& c) {
        return c.GetError();
    } catch (...) {
        return Status::kFailed;
    }
}

template <typename Op>
int32_t Assistant::Forward(uint64_t guid, Op&& op) {
    // The lock covers both the lookup and op, so ClientDied cannot clear mDevices while a device
    // is in use; exceptions other than CAException leave Forward.
    std::lock_guard lock(mStateMutex);
    Device* device = FindDevice(guid);
    if (!device) return Status::kNoDevice;
    try {
        op(*device);
    } catch (const CAException& e) {
        return e.GetError();
    }
    return KERN_SUCCESS;
}

// ---- Clients -----------------------------------------------------------------------------

int32_t Assistant::FailConnect(const char* step, kern_return_t kr, mach_port_t port) {
    // Dropping the only receive right destroys the half-made port; MACH_PORT_NULL is passed when
    // the allocation itself failed, and the Mach code is logged but kFailed is returned.
    Log(kLogEvent, "CMIO::DPA::Sample::Assistant::Connect: %s() failed, Error: 0x%X (%s)", step,
        unsigned(kr), ErrorText(kr));
    if (port != MACH_PORT_NULL)
        mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_RECEIVE, -1);
    return Status::kFailed;
}

// The limit counts registered clients only; a client whose Connect reply has not gone out yet is
// not in mClients.
int32_t Assistant::Connect(mach_port_t, int32_t pid, mach_port_t& clientPort) {
    std::lock_guard lock(mStateMutex);
    if (mClients.size() >= kMaxClients) {
        Log(kLogEvent, "CMIO::DPA::Sample::Assistant::Connect: too many clients (%zu)",
            mClients.size());
        return Status::kFailed;
    }
    mach_port_t port = MACH_PORT_NULL;
    kern_return_t kr = mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port);
    if (kr != KERN_SUCCESS) return FailConnect("mach_port_allocate", kr, MACH_PORT_NULL);
    mach_port_t previous = MACH_PORT_NULL;
    // With sync 1, the notice comes only after at least one send right has been made from this
    // port, and it is sent to the port itself as a send-once right, so it arrives on the port set
    // like a request.
    kr = mach_port_request_notification(mach_task_self(), port, MACH_NOTIFY_NO_SENDERS, 1, port,
                                        MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous);
    if (kr != KERN_SUCCESS) return FailConnect("mach_port_request_notification", kr, port);
    kr = mach_port_move_member(mach_task_self(), port, mPortSet);
    if (kr != KERN_SUCCESS) return FailConnect("mach_port_move_member", kr, port);
    // The client stays here, outside mClients, until AnswerConnect sends the reply; a failed
    // Connect leaves this empty, so its reply goes out through the service loop.
    mPendingClient = {port, pid};
    clientPort = port;
    return KERN_SUCCESS;
}

// Until its answer is out the client holds no send right, so its death would never be noticed:
// it counts from the moment the answer went out, and an answer that cannot go ends it at once.
void Assistant::AnswerConnect(mach_msg_header_t* reply) {
    std::lock_guard lock(mStateMutex);
    // AnswerConnect runs after every handled request; the exchange empties the slot, so it acts
    // only on the request right after a successful Connect.
    const PendingClient pending = std::exchange(mPendingClient, {});
    if (!MACH_PORT_VALID(pending.port)) return;
    // MACH_SEND_TIMEOUT with a zero timeout fails instead of waiting when the client's queue is
    // full.
    const bool sent =
        MACH_PORT_VALID(reply->msgh_remote_port) &&
        mach_msg(reply, MACH_SEND_MSG | MACH_SEND_TIMEOUT, reply->msgh_size, 0, MACH_PORT_NULL,
                 MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL) == MACH_MSG_SUCCESS;
    if (sent) {
        mClients[pending.port] = ClientInfo{pending.pid, {}};
    } else {
        // Destroying the unsent reply frees the send right it carried; dropping the receive right
        // then destroys the port.
        mach_msg_destroy(reply);
        mach_port_mod_refs(mach_task_self(), pending.port, MACH_PORT_RIGHT_RECEIVE, -1);
    }
    // Answered here: the service loop has nothing left to send.
    auto* r = reinterpret_cast<mig_reply_error_t*>(reply);
    r->Head = {};
    r->Head.msgh_size = sizeof(*r);
    // With MIG_NO_REPLY and a zeroed header, the service loop sends nothing more for this request.
    r->RetCode = MIG_NO_REPLY;
}

int32_t Assistant::Disconnect(mach_port_t client) {
    // Takes the same path as a no-senders notice, and reports success even when the port was never
    // a registered client.
    ClientDied(client);
    return KERN_SUCCESS;
}

void Assistant::ClientDied(mach_port_t client) {
    std::lock_guard lock(mStateMutex);
    // The receive right is dropped even when the port is not in mClients; only the service port is
    // spared, since a request that came in on it names no client.
    if (client != mServicePort)
        mach_port_mod_refs(mach_task_self(), client, MACH_PORT_RIGHT_RECEIVE, -1);
    auto it = mClients.find(client);
    if (it == mClients.end()) return;
    // A CAException from one stream is swallowed, so the other streams and the rest of the cleanup
    // still run.
    for (const auto& [device, scope, element] : it->second.streams) {
        try {
            device->StopStream(client, scope, element);
        } catch (const CAException&) {
            // Stopped as far as it goes; the client is gone either way.
        }
    }
    mClients.erase(it);
    mDeviceStateNotifiers.DropClient(client);
    for (const auto& d : mDevices)
        d->ClientDied(client);
    // Only the removal of a registered client can end the process: with clients A and B, B's death
    // returns here, and A's death then clears the devices.
    if (!mClients.empty()) return;
    mDevices.clear();
    mExitPending = true;
}

void Assistant::ExitIfNoClientLeft(mach_msg_header_t* reply) {
    // Called after AnswerConnect, whose reply was already emptied, so nothing is sent twice; the
    // final send waits at most kFinalReplyTimeoutMs and the process exits whatever the result.
    if (!mExitPending) return;
    // The request that ended the last client is answered before the process ends.
    if (reply && MACH_PORT_VALID(reply->msgh_remote_port))
        mach_msg(reply, MACH_SEND_MSG | MACH_SEND_TIMEOUT, reply->msgh_size, 0, MACH_PORT_NULL,
                 kFinalReplyTimeoutMs, MACH_PORT_NULL);
    std::exit(0);
}

int32_t Assistant::GetDeviceStates(mach_port_t client, PortRight& notificationPort,
                                   VMRegion& deviceStates) {
    std::lock_guard lock(mStateMutex);
    // Any port may read the states, but only a registered client may register a notification port,
    // since only its death can drop the registration.
    if (notificationPort && !mClients.contains(client)) return Status::kIllegalOperation;
    if (const kern_return_t kr =
            mDeviceStateNotifiers.Register(client, std::move(notificationPort)))
        return kr;
    const kern_return_t kr =
        VMRegion::Allocate(mDevices.size() * sizeof(DeviceState), deviceStates);
    if (kr != KERN_SUCCESS) {
        Log(kLogEvent,
            "CMIO::DPA::Sample::Server::Assistant::GetDeviceStates couldn't allocate storage for "
            "DeviceState[], Error: 0x%X (%s)",
            unsigned(kr), ErrorText(kr));
        return kr;
    }
    auto* states = static_cast<DeviceState*>(deviceStates.Data());
    for (size_t i = 0; i < mDevices.size(); ++i) {
        // Zeroed first, and strncpy copies at most size-1 bytes, so the last byte stays 0 and a
        // longer path is cut short but still terminated.
        DeviceState s{};
        s.guid = mDevices[i]->GetDeviceGUID();
        std::strncpy(s.registryPath, mDevices[i]->GetRegistryPath().c_str(),
                     sizeof(s.registryPath) - 1);
        std::memcpy(&states[i], &s, sizeof(s));
    }
    return KERN_SUCCESS;
}

// ---- Forwarded requests ------------------------------------------------------------------

// A registration by a port that is not a client's could never be dropped by its death.
void Assistant::RequireClientFor(mach_port_t client, const PortRight& notificationPort) const {
    if (notificationPort && !mClients.contains(client))
        throw CAException(Status::kIllegalOperation);
}

int32_t Assistant::GetProperties(mach_port_t client, PortRight& notificationPort, uint64_t guid,
                                 uint64_t time, const PropertyAddress& address,
                                 VMRegion& addresses) {
    return Forward(guid, [&](Device& d) {
        // Runs inside Forward's op, so its throw becomes the request's status and the port is
        // handed to the device only after the check passes.
        RequireClientFor(client, notificationPort);
        d.GetProperties(client, std::move(notificationPort), time, address, addresses);
    });
}

int32_t Assistant::SetPropertyState(mach_port_t client, uint64_t guid,
                                    uint32_t sendChangedNotifications,
                                    const PropertyAddress& address, Bytes qualifier, Bytes data) {
    return Forward(guid, [&](Device& d) {
        d.SetPropertyState(client, sendChangedNotifications != 0, address, qualifier, data);
    });
}

int32_t Assistant::GetPropertyState(mach_port_t, uint64_t guid, const PropertyAddress& address,
                                    Bytes qualifier, VMRegion& data) {
    return Forward(guid, [&](Device& d) { d.GetPropertyState(address, qualifier, data); });
}

int32_t Assistant::GetControls(mach_port_t client, PortRight& notificationPort, uint64_t guid,
                               uint64_t time, VMRegion& controlChanges) {
    return Forward(guid, [&](Device& d) {
        RequireClientFor(client, notificationPort);
        d.GetControls(client, std::move(notificationPort), time, controlChanges);
    });
}

int32_t Assistant::SetControl(mach_port_t client, uint64_t guid, uint32_t controlID, uint32_t value,
                              uint32_t& newValue) {
    return Forward(guid, [&](Device& d) { newValue = d.SetControl(client, controlID, value); });
}

int32_t Assistant::ProcessRS422Command(mach_port_t, uint64_t guid, Bytes command,
                                       uint32_t requestedResponseLength, VMRegion& response,
                                       uint32_t& actualResponseLength) {
    // For example, 70000 is more than 65536, so the request gets KERN_RESOURCE_SHORTAGE, logged
    // and thrown, and Forward returns it without allocating.
    return Forward(guid, [&](Device& d) {
        // The length comes from the client: bounded before anything is allocated for it.
        const kern_return_t kr = requestedResponseLength > kMaxRS422Response
                                     ? KERN_RESOURCE_SHORTAGE
                                     : VMRegion::Allocate(requestedResponseLength, response);
        if (kr != KERN_SUCCESS) {
            Log(kLogEvent,
                "CMIO::DPA::Sample::Server::Assistant::ProcessRS422Command couldn't allocate "
                "storage for response UInt8[], Error: 0x%X (%s)",
                unsigned(kr), ErrorText(kr));
            throw CAException(kr);
        }
        actualResponseLength = d.RS422Command(command, response.WritableBytes());
    });
}

int32_t Assistant::StartStream(mach_port_t client, uint64_t guid, PortRight& framePort,
                               uint32_t scope, uint32_t element) {
    return Forward(guid, [&](Device& d) {
        // A stream started by a port that is not a client's could never be stopped by its death.
        auto it = mClients.find(client);
        if (it == mClients.end()) throw CAException(Status::kIllegalOperation);
        d.StartStream(client, std::move(framePort), scope, element);
        // Recorded only after the device started the stream, so a throwing StartStream leaves
        // nothing for ClientDied to stop; a second start of the same device, scope and element
        // adds no second entry.
        it->second.streams.insert({&d, scope, element});
    });
}

int32_t Assistant::StopStream(mach_port_t client, uint64_t guid, uint32_t scope, uint32_t element) {
    return Forward(guid, [&](Device& d) {
        // If the device's stop throws, the record stays in the set, and ClientDied tries the stop
        // again when the client dies.
        d.StopStream(client, scope, element);
        auto it = mClients.find(client);
        if (it != mClients.end()) it->second.streams.erase({&d, scope, element});
    });
}

int32_t Assistant::GetControlList(mach_port_t, uint64_t guid, VMRegion& xmlData) {
    return Forward(guid, [&](Device& d) { d.GetControlList(xmlData); });
}

int32_t Assistant::StartDeckThreads(mach_port_t client, uint64_t guid, uint32_t scope,
                                    uint32_t element) {
    return Forward(guid, [&](Device& d) { d.StartDeckThreads(client, scope, element); });
}

int32_t Assistant::StopDeckThreads(mach_port_t client, uint64_t guid, uint32_t scope,
                                   uint32_t element) {
    return Forward(guid, [&](Device& d) { d.StopDeckThreads(client, scope, element); });
}

int32_t Assistant::DeckPlay(mach_port_t client, uint64_t guid, uint32_t scope, uint32_t element) {
    return Forward(guid, [&](Device& d) { d.DeckPlay(client, scope, element); });
}

int32_t Assistant::DeckStop(mach_port_t client, uint64_t guid, uint32_t scope, uint32_t element) {
    return Forward(guid, [&](Device& d) { d.DeckStop(client, scope, element); });
}

int32_t Assistant::DeckJog(mach_port_t client, uint64_t guid, uint32_t scope, uint32_t element,
                           int32_t speed) {
    return Forward(guid, [&](Device& d) { d.DeckJog(client, scope, element, speed); });
}

int32_t Assistant::DeckCueTo(mach_port_t client, uint64_t guid, uint32_t scope, uint32_t element,
                             double requestedTimecode, uint32_t playOnCue) {
    return Forward(guid, [&](Device& d) {
        d.DeckCueTo(client, scope, element, requestedTimecode, playOnCue != 0);
    });
}

// ---- Demultiplexer -----------------------------------------------------------------------

namespace {

// A no-senders notice is believed only in the form the Mach layer gives it: header and count,
// no reply right, arriving by the send-once right that Connect's notification request made. A
// peer holds only send rights to the assistant's ports, so what it sends never arrives so.
bool IsNoSendersNotice(const mach_msg_header_t* m) {
    return m->msgh_id == MACH_NOTIFY_NO_SENDERS &&
           m->msgh_bits == MACH_MSGH_BITS(0u, MACH_MSG_TYPE_PORT_SEND_ONCE) &&
           m->msgh_size == offsetof(mach_no_senders_notification_t, trailer) &&
           m->msgh_remote_port == MACH_PORT_NULL;
}

}  // namespace

// What is not handled here is destroyed by the service loop with every right and region it
// carries.
boolean_t MessagesAndNotifications(mach_msg_header_t* request, mach_msg_header_t* reply) {
    Assistant& assistant = Assistant::Instance();
    // The message set is tried first; only a message it does not handle is checked as a no-senders
    // notice.
    if (CMIODPASampleServer(request, reply)) {
        assistant.AnswerConnect(reply);
        // Runs after AnswerConnect, so a Disconnect's own reply goes out before the process ends.
        assistant.ExitIfNoClientLeft(reply);
        return TRUE;
    }
    if (!IsNoSendersNotice(request)) return FALSE;
    // The notice was requested with the client port as its own notify port, so its local port
    // names the dead client.
    assistant.ClientDied(request->msgh_local_port);
    assistant.ExitIfNoClientLeft(nullptr);
    auto* r = reinterpret_cast<mig_reply_error_t*>(reply);
    // A notification gets no answer: with no remote port and MIG_NO_REPLY, the service loop sends
    // nothing.
    r->Head.msgh_remote_port = MACH_PORT_NULL;
    r->RetCode = MIG_NO_REPLY;
    return TRUE;
}

}  // namespace CMIO::DPA::Sample::Server
