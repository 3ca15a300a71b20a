/*
 * Implements the plug-in's stream on top of the kit's DP::Stream, naming it to the assistant by an
 * address built from the owning device's assistant port and GUID plus this stream's scope and
 * starting channel. Initialize fills the kit's format list from the assistant and adds the deck,
 * no-data and clock support that Teardown removes again. Start runs a Mach message thread whose
 * port the assistant is given, and Messages passes each frame message from it to mDelivery with
 * the frame-type map and clock. Changes the assistant reports arrive through UpdatePropertyState,
 * which picks a refresh method by selector under the device's state mutex.
 */
#include "Stream.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <CoreMediaIO/CMIOHardwarePlugIn.h>

#include "Diagnostics.h"
#include "PlugInStatus.h"
#include "StreamOwner.h"

namespace CMIO::DP::Sample {

namespace {

// Used only for the frame-rate-ranges reply, which is always the single range 30 to 30.
constexpr Float64 kFrameRate = 30.0;
// Status thrown when the message thread does not reach the running state.
constexpr OSStatus kMessageThreadFailed = -1;

bool IsDeckSelector(CMIOObjectPropertySelector selector) {
    switch (selector) {
        case kCMIOStreamPropertyDeckCueing:
        case kCMIOStreamPropertyDeck:
        case kCMIOStreamPropertyDeckDropness:
        case kCMIOStreamPropertyDeckLocal:
        case kCMIOStreamPropertyDeckFrameNumber:
        case kCMIOStreamPropertyDeckThreaded:
            return true;
        default:
            return false;
    }
}

// Properties the stream keeps (or the kit would answer) without showing them.
bool IsHidden(CMIOObjectPropertySelector selector) {
    switch (selector) {
        case kCMIOStreamPropertyFrameRates:
        case kCMIOStreamPropertyLatency:
        case kCMIOStreamPropertyTerminalType:
        case kCMIOStreamPropertyStartingChannel:
        case kCMIOStreamPropertyNoDataTimeoutInMSec:
        case kCMIOStreamPropertyDeviceSyncTimeoutInMSec:
        case kCMIOStreamPropertyNoDataEventCount:
        case kCMIOStreamPropertyCanProcessDeckCommand:
        case kCMIOStreamPropertyOutputBuffersNeededForThrottledPlayback:
        case kCMIOStreamPropertyInitialPresentationTimeStampForLinkedAndSyncedAudio:
            return true;
        default:
            return IsDeckSelector(selector);
    }
}

// All three fields must match, so the same selector in another scope or element counts as a
// separate listener.
bool SameAddress(const CMIOObjectPropertyAddress& a, const CMIOObjectPropertyAddress& b) {
    return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

}  // namespace

Stream::Stream(CMIOStreamID objectID, DP::PlugIn& plugIn, StreamOwner& device,
               CMIOObjectPropertyScope scope, UInt32 startingChannel)
    : DP::Stream(objectID, plugIn, device, scope, startingChannel), mDevice(device) {}

Stream::~Stream() {
    mMessageThread.Stop();
}

// Built anew on each call, so it always carries the device's current assistant port.
DPA::Sample::StreamAddress Stream::Address() const {
    return {mDevice.GetAssistantPort(), mDevice.GetGUID(), GetDevicePropertyScope(),
            GetStartingDeviceChannelNumber()};
}

// Base initialisation comes first, then the formats, which need the device to reach the assistant.
// The deck property is added to every stream, the no-data property only to inputs. A clock is made
// only when the kit has none; the extra reference goes to the clock property while mClock keeps
// its own.
void Stream::Initialize() {
    DP::Stream::Initialize();
    GetFormatList().SetFrameRatePropertiesEnabled(true);
    AddAvailableFormatDescriptions();
    mDeck = std::make_unique<Property::Deck>(*this);
    AddProperty(mDeck.get());
    if (IsInput()) {
        mNoData = std::make_unique<Property::NoData>(*this);
        AddProperty(mNoData.get());
    }
    if (!GetClockProperty().GetClock()) {
        mClock = std::make_unique<StreamClockTiming>(this);
        GetClockProperty().SetClock(CFRetain(mClock->Clock()));
    }
}

// Properties are removed from the kit before the objects behind them are destroyed, so the kit
// never refers to a freed property. The clock is only invalidated here; mClock lives on until the
// stream itself is destroyed.
void Stream::Teardown() {
    GetFormatList().RemoveAllFormats();
    mFrameTypes.Clear();
    for (Property::Base* p : std::initializer_list<Property::Base*>{mDeck.get(), mNoData.get()})
        if (p) RemoveProperty(p);
    mDeck.reset();
    mNoData.reset();
    if (mClock) CMIOStreamClockInvalidate(mClock->Clock());
    DP::Stream::Teardown();
}

// The assistant's list may name a frame type more than once; added keeps each type to one format
// entry with its rate list, so formats A, A, B add A and B. The current format is set only when
// the map knows the reported type, while the current rate is set in any case.
void Stream::AddAvailableFormatDescriptions() {
    const DPA::Sample::StreamAddress address = Address();
    const std::vector<DPA::Sample::FrameFormat> formats =
        DPA::Sample::GetFormatDescriptions(address);
    mFrameTypes.Build(formats);
    std::vector<DPA::Sample::FrameType> added;
    for (const DPA::Sample::FrameFormat& f : formats) {
        if (std::find(added.begin(), added.end(), f.frameType) != added.end()) continue;
        added.push_back(f.frameType);
        CMFormatDescriptionRef description = mFrameTypes.DescriptionOf(f.frameType);
        GetFormatList().AddFormat(description);
        GetFormatList().SetFrameRates(description,
                                      DPA::Sample::GetFrameRates(address, f.frameType));
    }
    mCurrentFrameType = DPA::Sample::GetFormatDescription(address);
    if (CMFormatDescriptionRef current = mFrameTypes.DescriptionOf(mCurrentFrameType))
        GetFormatList().SetCurrentFormat(current, false);
    GetFormatList().SetCurrentFrameRate(DPA::Sample::GetFrameRate(address), false);
}

CFStringRef Stream::CopyStreamName() const {
    return CFStringCreateWithCString(nullptr, "Tovra Camera Stream", kCFStringEncodingUTF8);
}

// A master of -1 means nobody holds the device; any other process's pid is refused with a
// permissions error.
void Stream::RequireMasterOrFree() const {
    const pid_t master = mDevice.GetDeviceMaster();
    if (master != -1 && master != getpid()) ThrowStatus(kCMIODevicePermissionsError);
}

// An identical or equal format needs no round trip to the assistant. A description the map cannot
// turn into a frame type is refused with kIOReturnNoDevice.
bool Stream::TellHardwareToSetFormatDescription(CMFormatDescriptionRef description) {
    RequireMasterOrFree();
    CMFormatDescriptionRef current = GetFormatList().GetCurrentFormat();
    if (current && (current == description || CMFormatDescriptionEqual(current, description)))
        return true;
    DPA::Sample::FrameType type = 0;
    if (!mFrameTypes.FrameTypeOf(description, type)) ThrowStatus(kIOReturnNoDevice);
    DPA::Sample::SetFormatDescription(Address(), type);
    return true;
}

bool Stream::TellHardwareToSetFrameRate(Float64 rate) {
    RequireMasterOrFree();
    // An exact comparison: only a rate equal to the current one skips the assistant.
    if (rate == GetFormatList().GetCurrentFrameRate()) return true;
    DPA::Sample::SetFrameRate(Address(), rate);
    return true;
}

// Yields until the thread leaves the starting state; any state other than running stops it and
// throws -1.
void Stream::StartMessageThread() {
    mMessageThread.Start(Messages, this);
    while (mMessageThread.GetState() == MachPortThread::kStarting)
        std::this_thread::yield();
    if (mMessageThread.GetState() != MachPortThread::kRunning) {
        mMessageThread.Stop();
        ThrowStatus(kMessageThreadFailed);
    }
}

// Hog ownership by anyone refuses the start, as does a stream already running. The thread must be
// running before the assistant is given its port; input streams also start their delivery timing
// first.
void Stream::Start() {
    if (mDevice.GetHogModeOwner() != -1) ThrowStatus(kCMIODevicePermissionsError);
    if (Streaming()) ThrowStatus(kCMIOHardwareNotStoppedError);
    StartMessageThread();
    if (IsInput()) mDelivery.Timing().Start();
    try {
        DPA::Sample::StartStream(Address(), mMessageThread.GetPort());
    } catch (...) {
        // Not left running with nobody sending to it.
        mMessageThread.Stop();
        throw;
    }
    SetStreaming(true);
}

// Calling it on a stopped stream does nothing. Only StatusError is swallowed; other exceptions
// propagate before the thread is stopped. The thread is stopped before the drain, so no new frame
// can arrive while the queue empties.
void Stream::Stop() {
    if (!Streaming()) return;
    try {
        DPA::Sample::StopStream(Address());
    } catch (const StatusError&) {
        // The assistant may be gone; the stream stops all the same.
    }
    mMessageThread.Stop();
    mDelivery.Drain();
    SetStreaming(false);
}

// Runs on the message thread. A message too short to hold a header is dropped untouched. Non-frame
// messages, and any message to an output stream or a stream without its own clock, are destroyed
// so the rights and memory they carry are released.
void Stream::Messages(CFMachPortRef, void* message, CFIndex size, void* info) {
    auto& stream = *static_cast<Stream*>(info);
    auto* head = static_cast<mach_msg_header_t*>(message);
    if (!head || size < CFIndex(sizeof(mach_msg_header_t))) return;
    if (head->msgh_id != DPA::Sample::kFrameArrived || !stream.IsInput() || !stream.mClock) {
        mach_msg_destroy(head);
        return;
    }
    stream.mDelivery.MessageArrived(head, size_t(size), stream.mFrameTypes, *stream.mClock);
}

// The callback is recorded even when null, and a null callback returns no queue; otherwise the
// caller receives its own reference to the queue.
CMSimpleQueueRef Stream::CopyBufferQueue(CMIODeviceStreamQueueAlteredProc callback, void* context) {
    mDelivery.SetQueueAltered(GetObjectID(), callback, context);
    if (!callback) return nullptr;
    return static_cast<CMSimpleQueueRef>(const_cast<void*>(CFRetain(mDelivery.Queue())));
}

void Stream::Notify(CMIOObjectPropertySelector selector) {
    const CMIOObjectPropertyAddress address{selector, kCMIOObjectPropertyScopeGlobal,
                                            kCMIOObjectPropertyElementMain};
    PropertiesChanged(1, &address);
}

// Selectors outside this table are unknown to UpdatePropertyState.
std::span<const Stream::RefreshRow> Stream::RefreshTable() {
    static constexpr RefreshRow kTable[] = {
        {kCMIOStreamPropertyFrameRates, &Stream::RefreshFrameRates},
        {kCMIOStreamPropertyFrameRate, &Stream::RefreshFrameRate},
        {kCMIOStreamPropertyFormatDescription, &Stream::RefreshFormat},
        {kCMIOStreamPropertyNoDataTimeoutInMSec, &Stream::RefreshNoDataTimeout},
        {kCMIOStreamPropertyDeviceSyncTimeoutInMSec, &Stream::RefreshDeviceSyncTimeout},
        {kCMIOStreamPropertyNoDataEventCount, &Stream::CountNoDataEvent},
        {kCMIOStreamPropertyDeckCueing, &Stream::RefreshDeckCueing},
        {kCMIOStreamPropertyDeckFrameNumber, &Stream::RefreshDeckTimecode},
        {kCMIOStreamPropertyDeck, &Stream::RefreshDeck},
    };
    return kTable;
}

// The device's state mutex is held across both the assistant query and the stored update, so
// refreshes do not interleave. A selector without a row throws unknown-property.
void Stream::UpdatePropertyState(const CMIOObjectPropertyAddress& address, bool send) {
    Mutex::Locker locker(mDevice.GetStateMutex());
    for (const RefreshRow& row : RefreshTable())
        if (row.selector == address.mSelector) return (this->*row.refresh)(Address(), send);
    ThrowStatus(kCMIOHardwareUnknownPropertyError);
}

// The rates are fetched for the type the assistant now reports, which may differ from
// mCurrentFrameType.
void Stream::RefreshFrameRates(const DPA::Sample::StreamAddress& s, bool send) {
    const DPA::Sample::FrameType type = DPA::Sample::GetFormatDescription(s);
    CMFormatDescriptionRef description = mFrameTypes.DescriptionOf(type);
    if (!description) ThrowStatus(kCMIODeviceUnsupportedFormatError);
    GetFormatList().SetFrameRates(description, DPA::Sample::GetFrameRates(s, type));
    if (send) Notify(kCMIOStreamPropertyFrameRates);
}

void Stream::RefreshFrameRate(const DPA::Sample::StreamAddress& s, bool send) {
    const Float64 rate = DPA::Sample::GetFrameRate(s);
    // An unchanged rate neither updates the list nor notifies.
    if (rate == GetFormatList().GetCurrentFrameRate()) return;
    GetFormatList().SetCurrentFrameRate(rate, false);
    if (send) Notify(kCMIOStreamPropertyFrameRate);
}

// mCurrentFrameType is set last, so an unknown type throws and leaves the stored type as it was;
// the next report of that type is tried again.
void Stream::RefreshFormat(const DPA::Sample::StreamAddress& s, bool send) {
    const DPA::Sample::FrameType type = DPA::Sample::GetFormatDescription(s);
    if (type == mCurrentFrameType) return;
    CMFormatDescriptionRef description = mFrameTypes.DescriptionOf(type);
    if (!description) ThrowStatus(kCMIODeviceUnsupportedFormatError);
    GetFormatList().SetCurrentFormat(description, false);
    if (send) {
        // The format list supplies every address its format change affects, and all of them are
        // sent in one call.
        const auto changed = GetFormatList().GetFormatChangeAddresses();
        PropertiesChanged(UInt32(changed.size()), changed.data());
    }
    mCurrentFrameType = type;
}

Property::NoData& Stream::NoData() {
    if (!IsInput() || !mNoData) ThrowStatus(kCMIOHardwareUnknownPropertyError);
    return *mNoData;
}

Property::Deck& Stream::Deck() {
    if (!mDeck) ThrowStatus(kCMIOHardwareUnknownPropertyError);
    return *mDeck;
}

// Each refresh below finds its property before it asks the assistant.

void Stream::RefreshNoDataTimeout(const DPA::Sample::StreamAddress& s, bool send) {
    Property::NoData& noData = NoData();
    noData.timeout_ms = DPA::Sample::GetNoDataTimeout(s);
    if (send) noData.Changed(kCMIOStreamPropertyNoDataTimeoutInMSec);
}

void Stream::RefreshDeviceSyncTimeout(const DPA::Sample::StreamAddress& s, bool send) {
    Property::NoData& noData = NoData();
    noData.device_sync_timeout_ms = DPA::Sample::GetDeviceSyncTimeout(s);
    if (send) noData.Changed(kCMIOStreamPropertyDeviceSyncTimeoutInMSec);
}

// Does not ask the assistant; each report adds one to the count.
void Stream::CountNoDataEvent(const DPA::Sample::StreamAddress&, bool send) {
    Property::NoData& noData = NoData();
    ++noData.event_count;
    if (send) noData.Changed(kCMIOStreamPropertyNoDataEventCount);
}

void Stream::RefreshDeckCueing(const DPA::Sample::StreamAddress& s, bool send) {
    Property::Deck& deck = Deck();
    deck.cueing = DPA::Sample::GetDeckCueing(s);
    if (send) deck.Changed(kCMIOStreamPropertyDeckCueing);
}

void Stream::RefreshDeckTimecode(const DPA::Sample::StreamAddress& s, bool send) {
    Property::Deck& deck = Deck();
    deck.time_code = DPA::Sample::GetDeckTimecode(s);
    if (send) deck.Changed(kCMIOStreamPropertyDeckFrameNumber);
}

void Stream::RefreshDeck(const DPA::Sample::StreamAddress& s, bool send) {
    Property::Deck& deck = Deck();
    const DPA::Sample::StreamDeck d = DPA::Sample::GetDeck(s);
    deck.deck = CMIOStreamDeck{d.status, d.state, d.state2};
    if (send) deck.Changed(kCMIOStreamPropertyDeck);
}

void Stream::DeckPlay() {
    DPA::Sample::DeckPlay(Address());
}

void Stream::DeckStop() {
    DPA::Sample::DeckStop(Address());
}

void Stream::DeckJog(SInt32 speed) {
    DPA::Sample::DeckJog(Address(), speed);
}

void Stream::DeckCueTo(Float64 frameNumber, bool playOnCue) {
    DPA::Sample::DeckCueTo(Address(), frameNumber, playOnCue);
}

// Only deck selectors are tracked, and a duplicate address is ignored. The first distinct listener
// starts the assistant's deck threads.
void Stream::PropertyListenerAdded(const CMIOObjectPropertyAddress& address) {
    Print("DP::Sample::Stream::PropertyListenerAdded");
    if (!IsDeckSelector(address.mSelector)) return;
    for (const auto& a : mDeckListeners)
        if (SameAddress(a, address)) return;
    mDeckListeners.push_back(address);
    if (mDeckListeners.size() == 1) DPA::Sample::StartDeckThreads(Address());
}

// Removing an address never added does nothing; removing the last one stops the deck threads.
void Stream::PropertyListenerRemoved(const CMIOObjectPropertyAddress& address) {
    auto it = std::find_if(mDeckListeners.begin(), mDeckListeners.end(),
                           [&](const auto& a) { return SameAddress(a, address); });
    if (it == mDeckListeners.end()) return;
    mDeckListeners.erase(it);
    if (mDeckListeners.empty()) DPA::Sample::StopDeckThreads(Address());
}

bool Stream::HasProperty(const CMIOObjectPropertyAddress& address) const {
    // Answered here before the hidden check, so this property shows regardless of what the kit
    // would report.
    if (address.mSelector == kCMIOStreamPropertyFrameRateRanges) return true;
    if (IsHidden(address.mSelector)) return false;
    return DP::Stream::HasProperty(address);
}

bool Stream::IsPropertySettable(const CMIOObjectPropertyAddress& address) const {
    // Asking whether it is settable throws illegal-operation rather than answering false.
    if (address.mSelector == kCMIOStreamPropertyFrameRateRanges)
        ThrowStatus(kCMIOHardwareIllegalOperationError);
    return DP::Stream::IsPropertySettable(address);
}

UInt32 Stream::GetPropertyDataSize(const CMIOObjectPropertyAddress& address, UInt32 qualifierSize,
                                   const void* qualifier) const {
    if (address.mSelector == kCMIOStreamPropertyFrameRateRanges) return sizeof(AudioValueRange);
    return DP::Stream::GetPropertyDataSize(address, qualifierSize, qualifier);
}

void Stream::GetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifierSize,
                             const void* qualifier, UInt32 dataSize, UInt32& dataUsed,
                             void* data) const {
    if (address.mSelector != kCMIOStreamPropertyFrameRateRanges)
        return DP::Stream::GetPropertyData(address, qualifierSize, qualifier, dataSize, dataUsed,
                                           data);
    // The qualifier may be absent or one format description; either way it is ignored and every
    // format gets the same 30 to 30 range.
    if (qualifierSize != 0 && qualifierSize != sizeof(CMFormatDescriptionRef))
        ThrowStatus(kCMIOHardwareBadPropertySizeError);
    Put(AudioValueRange{kFrameRate, kFrameRate}, dataSize, dataUsed, data);
}

void Stream::SetPropertyData(const CMIOObjectPropertyAddress& address, UInt32 qualifierSize,
                             const void* qualifier, UInt32 dataSize, const void* data) {
    // Any property write is refused while another process holds hog mode.
    if (!mDevice.HogModeIsOwnedBySelfOrIsFree()) ThrowStatus(kCMIODevicePermissionsError);
    DP::Stream::SetPropertyData(address, qualifierSize, qualifier, dataSize, data);
}

}  // namespace CMIO::DP::Sample
