/*
 * Serves one camera stream for its clients. An input stream attaches the shared segment, builds
 * the format catalogue and picks a format; its first Start makes a FramePump whose thread calls
 * FrameArrived each period. FrameArrived fills a Picture from the segment, wraps it in a Frame
 * shared by every client queue, and wakes the message threads through the frame available guard.
 * Stop removes a client, and the last one stops the pump and waits for queues to drain. Properties
 * are read and set under the state lock, with changes stamped for CollectChanges.
 */
#include "Stream.h"

#include <sched.h>

#include <cstring>

#include <mach/mach_time.h>

#include "CAException.h"
#include "Diagnostics.h"
#include "Frame.h"
#include "MediaTime.h"
#include "common/ClockAndErrors.h"
#include "protocol/dpa/PropertyData.h"
#include "shared/CSharedMem.h"

namespace CMIO::DPA::Sample::Server {

namespace {

// Answers a value, or logs the failed allocation under the property's name and fails with -1.
template <typename T>
void AnswerValues(std::span<const T> values, VMRegion& out, const char* logText) {
    // Only a failed allocation reaches the log and kFailed; the text names the property so the log
    // shows which answer could not be made.
    const kern_return_t kr = MakeArrayAnswer(values, out);
    if (kr == KERN_SUCCESS) return;
    Log(kLogEvent, "%s, Error: 0x%X (%s)", logText, unsigned(kr), ErrorText(kr));
    throw CAException(Status::kFailed);
}

template <typename T>
void AnswerValue(const T& value, VMRegion& out, const char* name) {
    // Prefixed here so each scalar property logs under the same message as the others.
    std::string text = std::string("Device::GetPropertyState: allocation failed for ") + name;
    AnswerValues(std::span<const T>(&value, 1), out, text.c_str());
}

// Black in YUYV as the segment draws it: Y 0, U and V 127.
void FillBlack(uint8_t* dst, uint32_t size) {
    // Bytes go in pairs, Y then U or V; i + 1 < size stops before a lone last byte, so a size of 5
    // writes bytes 0 to 3.
    for (uint32_t i = 0; i + 1 < size; i += 2) {
        dst[i] = 0x00;
        dst[i + 1] = 0x7F;
    }
}

// Stamped at construction so a client's first look for changes reports the format, rate and
// timeout properties.
constexpr uint32_t kInitialChanges[] = {Selector::kFormatDescriptions,
                                        Selector::kFormatDescription,
                                        Selector::kFrameRates,
                                        Selector::kFrameRate,
                                        Selector::kNoDataTimeoutInMSec,
                                        Selector::kNoDataEventCount,
                                        Selector::kDeviceSyncTimeoutInMSec};

}  // namespace

// The duration starts at 1000/30000, a thirtieth of a second, matching the pump's fixed interval;
// ChooseInitialFormat may replace it.
Stream::Stream(uint32_t scope)
    : mScope(scope),
      mInput(scope == kScopeInput),
      mFrameDuration(ToRecord(CMTimeMake(1000, 30000))),
      mDeck(scope, kElement) {
    // An output stream gets no segment, error sink or catalogue.
    if (!mInput) return;
    mSharedMem = std::make_unique<CSharedMem>(0);
    mErrorSink = std::make_unique<SegmentErrorSink>(*mSharedMem);
    // A failed attach is only logged: the pump then waits without the segment and the frame path
    // fills black pictures.
    if (!mSharedMem->Initialize())
        Log(kLogEvent, "Stream: the shared segment could not be attached");
    // ChooseInitialFormat reads the catalogue, so it is built first.
    mCatalogue.Build(*mSharedMem);
    ChooseInitialFormat();
    for (uint32_t selector : kInitialChanges)
        Changed(selector);
    mDeck.MarkCreated();
}

Stream::~Stream() {
    // The pump goes first so no FrameArrived runs while the client streams and the last picture
    // are torn down.
    mPump.reset();
    std::map<mach_port_t, std::unique_ptr<ClientStream>> clients;
    {
        std::lock_guard lock(mClientStreamsMutex);
        clients.swap(mClientStreams);
    }
    // Cleared outside the client streams lock, for the same reason as in Stop.
    clients.clear();
    // Released before the picture pool goes, since the picture's deleter hands it back to that
    // pool.
    mLastPicture.reset();
}

bool Stream::IsRunning() const {
    std::lock_guard lock(mStateMutex);
    return mRunning;
}

void Stream::Changed(uint32_t selector) {
    mShadows.Changed({selector, mScope, kElement}, mach_absolute_time());
}

// ---- Start and stop ----------------------------------------------------------------------

void Stream::Start(mach_port_t client, PortRight framePort, uint32_t discontinuityFlags) {
    std::lock_guard lock(mStateMutex);
    if (client) {
        std::lock_guard clients(mClientStreamsMutex);
        // A client already started is a no-op, so a repeated Start neither adds a second queue nor
        // restarts anything.
        if (mClientStreams.count(client)) return;
    }
    const bool starting = !mRunning;
    // An output stream's first real client must bring a frame port; client 0, used by
    // ChangeFormat, is exempt.
    if (starting && !mInput && client && !framePort) throw CAException(Status::kIllegalOperation);
    if (client) {
        // The queue shares the stream's guard and picture pool, so its message thread wakes on
        // each frame and reads pictures from the same pool.
        auto cs = std::make_unique<ClientStream>(client, std::move(framePort), mFrameAvailable,
                                                 mPictures);
        std::lock_guard clients(mClientStreamsMutex);
        mClientStreams.emplace(client, std::move(cs));
    }
    // Later clients only join; flags, the running state and the pump belong to the first start.
    if (!starting) return;
    // Held until the next frame, which swaps them back to 0 in FrameArrived.
    mPendingFlags = discontinuityFlags;
    mRunning = true;
    if (!mInput) {
        mOutputClient = client;
        return;
    }
    try {
        mPump =
            std::make_unique<FramePump>(mSharedMem.get(), [this](uint64_t t) { FrameArrived(t); });
    } catch (...) {
        // Undone so a later Start tries again instead of finding a stream that runs without a
        // pump.
        mRunning = false;
        throw;
    }
}

std::unique_ptr<ClientStream> Stream::TakeClientStream(mach_port_t client) {
    std::lock_guard clients(mClientStreamsMutex);
    // The queue leaves the map under the lock but is handed out, so it can be destroyed after the
    // lock is released.
    auto it = mClientStreams.find(client);
    if (it == mClientStreams.end()) return nullptr;
    std::unique_ptr<ClientStream> cs = std::move(it->second);
    mClientStreams.erase(it);
    return cs;
}

void Stream::Stop(mach_port_t client) {
    std::lock_guard lock(mStateMutex);
    // Destroyed outside the client streams mutex: its message thread may be in a send.
    TakeClientStream(client).reset();
    if (!mRunning) return;
    // An input stream keeps running while any client remains; only the last client's stop, or
    // client 0, stops the pump.
    if (mInput && client) {
        std::lock_guard clients(mClientStreamsMutex);
        if (!mClientStreams.empty()) return;
    }
    // Only the client that started the output stream, or client 0, may stop it; any other gets
    // kPermissions.
    if (!mInput && client && client != mOutputClient) throw CAException(Status::kPermissions);
    // The pump's destructor joins its thread, so no FrameArrived is running once the state below
    // resets.
    StopPump();
    mRunning = false;
    mOutputClient = 0;
    if (mInput) {
        // Wakes the message threads waiting on the guard so they notice the stop and send what
        // their queues hold.
        mFrameAvailable.NotifyAll();
        WaitForQueuesToDrain();
    }
}

void Stream::StopPump() {
    mPump.reset();
}

// Bounded: a client that never reads holds at most 30 frames, each send gives up after 15 ms,
// and the wait itself ends after kDrainSeconds.
void Stream::WaitForQueuesToDrain() {
    // Polls every client queue under the lock, yielding and sleeping 0.5 ms between looks.
    const double deadline = GetTime() + kDrainSeconds;
    for (;;) {
        bool empty = true;
        {
            std::lock_guard clients(mClientStreamsMutex);
            for (auto& [id, cs] : mClientStreams)
                empty = empty && cs->Empty();
        }
        // Returns on the first look that finds every queue empty, or at the deadline even if some
        // still hold frames.
        if (empty || GetTime() >= deadline) return;
        sched_yield();
        usleep(500);
    }
}

// ---- Properties --------------------------------------------------------------------------

void Stream::GetPropertyState(const PropertyAddress& address, Bytes qualifier,
                              VMRegion& out) const {
    // Answers are read under the state lock, so a format and its rate are not seen half changed by
    // SetFrameType or SetFrameRate.
    std::lock_guard lock(mStateMutex);
    switch (address.selector) {
        case Selector::kFormatDescriptions: {
            const std::vector<FrameFormat> formats = mCatalogue.Formats();
            return AnswerValues(std::span<const FrameFormat>(formats), out,
                                "Stream::GetFrameFormats: allocation failed for "
                                "kCMIOStreamPropertyFormatDescriptions");
        }
        case Selector::kFormatDescription:
            return AnswerValue(mFrameType, out, "kCMIOStreamPropertyFormatDescription");
        case Selector::kFrameRates: {
            // Rates are those of the type FrameTypeQualifier takes from the qualifier and the
            // current type; an empty list answers kUnknownProperty.
            const std::vector<double> rates =
                mCatalogue.Rates(FrameTypeQualifier(qualifier, mFrameType));
            if (rates.empty()) throw CAException(Status::kUnknownProperty);
            return AnswerValues(
                std::span<const double>(rates), out,
                "Stream::GetFrameRates: allocation failed for kCMIOStreamPropertyFrameRates");
        }
        case Selector::kFrameRate:
            return AnswerValue(mFrameRate, out, "kCMIOStreamPropertyFrameRate");
        case Selector::kNoDataTimeoutInMSec:
            return AnswerValue(mNoDataTimeout, out, "kCMIOStreamPropertyNoDataTimeoutInMSec");
        case Selector::kDeviceSyncTimeoutInMSec:
            return AnswerValue(mDeviceSyncTimeout, out,
                               "kCMIOStreamPropertyDeviceSyncTimeoutInMSec");
        case Selector::kNoDataEventCount:
            return AnswerValue(mNoDataEventCount, out, "kCMIOStreamPropertyNoDataEventCount");
        case Selector::kEndOfData:
            // Sent as one byte, the width SetPropertyState reads back from the first byte of its
            // data.
            return AnswerValue(uint8_t(mEndOfData), out, "kCMIOStreamPropertyEndOfData");
        case Selector::kDeck:
            return AnswerValue(mDeck.State(), out, "kCMIOStreamPropertyDeck");
        case Selector::kDeckFrameNumber:
            return AnswerValue(mDeck.Timecode(), out, "kCMIOStreamPropertyDeckFrameNumber");
        case Selector::kDeckCueing:
            return AnswerValue(mDeck.Cueing(), out, "kCMIOStreamPropertyDeckCueing");
        default:
            throw CAException(Status::kUnknownProperty);
    }
}

void Stream::SetPropertyState(const PropertyAddress& address, Bytes data) {
    std::lock_guard lock(mStateMutex);
    // Shared by the timeout setters: reads exactly one uint32_t and stamps a change only when the
    // value differs, so a repeated set stays invisible to CollectChanges.
    auto setCounter = [&](uint32_t& field, uint32_t selector) {
        uint32_t value = 0;
        ReadExact(data, value);
        if (value == field) return;
        field = value;
        Changed(selector);
    };
    switch (address.selector) {
        case Selector::kFormatDescription: {
            FrameType type = 0;
            ReadExact(data, type);
            // SetFrameType and SetFrameRate decide for themselves whether the value is accepted.
            return SetFrameType(type);
        }
        case Selector::kFrameRate: {
            double rate = 0;
            ReadExact(data, rate);
            return SetFrameRate(rate);
        }
        case Selector::kEndOfData: {
            // Any nonzero first byte means true.
            const bool value = data[0] != 0;
            if (value == mEndOfData) return;
            mEndOfData = value;
            return Changed(Selector::kEndOfData);
        }
        case Selector::kNoDataTimeoutInMSec:
            return setCounter(mNoDataTimeout, Selector::kNoDataTimeoutInMSec);
        case Selector::kDeviceSyncTimeoutInMSec:
            // Marked whether or not the value differs from the current one.
            mDeviceSyncTimeoutSet = true;
            return setCounter(mDeviceSyncTimeout, Selector::kDeviceSyncTimeoutInMSec);
        default:
            throw CAException(Status::kUnknownProperty);
    }
}

void Stream::CollectChanges(const PropertyAddress& query, uint64_t since,
                            std::vector<PropertyAddress>& out) const {
    std::lock_guard lock(mStateMutex);
    // Stream and deck changes go into one list, so one query covers both.
    mShadows.Collect(query, since, out);
    mDeck.CollectChanges(query, since, out);
}

// ---- Format and rate ---------------------------------------------------------------------

void Stream::SetFrameType(FrameType type) {
    std::lock_guard lock(mStateMutex);
    if (type == mFrameType) return;
    // Only what the catalogue offers: every current frame type then has a rate, a duration, a
    // picture size, and a size the application was offered. Anything else keeps the previous
    // format without failing the request, as an unknown type always has for clients.
    if (!mCatalogue.Offers(type) || FrameBytesOf(type) == 0) {
        Log(kLogEvent, "Stream::SetFrameType: Unknown FrameType %lu", (unsigned long)type);
        return;
    }
    // The current rate is kept when the new type offers it, else the type's highest; a stream at
    // 30 switching to a type offering only 15 and 25 gets 25.
    const double rate =
        mCatalogue.OffersRate(type, mFrameRate) ? mFrameRate : *mCatalogue.HighestRate(type);
    const bool rateChanged = rate != mFrameRate;
    ChangeFormat(type, rate);
    Changed(Selector::kFormatDescription);
    // The rate is stamped only if it differs, so clients reread it only then.
    if (rateChanged) Changed(Selector::kFrameRate);
}

// A client that starts without choosing must get frames it can take: 640 x 480 is the first
// format only when the catalogue offers it; otherwise the offered format the application already
// produces, else the first offered one.
void Stream::ChooseInitialFormat() {
    const std::vector<FrameFormat> offered = mCatalogue.Formats();
    // Nothing to choose with an empty catalogue, or when the current type is already offered.
    if (offered.empty() || mCatalogue.Offers(mFrameType)) return;
    const CamSharedMem::VideoFormat current = mSharedMem->GetCurrentVideoFormat();
    FrameType type = offered.front().frameType;
    // The last offered format matching the segment's current width and height wins; with none
    // matching, the first offered stays.
    for (const FrameFormat& f : offered)
        if (int64_t(f.width) == current.width && int64_t(f.height) == current.height)
            type = f.frameType;
    mFrameType = type;
    mFrameRate = *mCatalogue.HighestRate(type);
    mFrameDuration = *mCatalogue.Duration(type, mFrameRate);
    const FrameSize size = FrameSizeOf(type);
    // The segment is written only when its size differs, e.g. a segment at 1280 x 720 with no such
    // offer is set to the first offered size.
    if (int64_t(size.width) != current.width || int64_t(size.height) != current.height)
        mSharedMem->SetCurrentVideoFormat(size.width, int(size.height));
}

void Stream::SetFrameRate(double rate) {
    std::lock_guard lock(mStateMutex);
    // An unoffered rate is ignored without failing, like an unknown frame type.
    if (rate == mFrameRate || !mCatalogue.OffersRate(mFrameType, rate)) return;
    ChangeFormat(mFrameType, rate);
    Changed(Selector::kFrameRate);
}

// Stops a running stream, makes (type, rate) current, writes the size into the segment and
// restarts with the format-changed discontinuity; on failure the previous format is restored.
void Stream::ChangeFormat(FrameType type, double rate) {
    const bool ran = mRunning;
    // Stop(0) stops the pump even with clients attached, since client 0 skips the
    // remaining-clients check, and leaves their queues in place.
    if (ran) Stop(0);
    const FrameType oldType = mFrameType;
    const double oldRate = mFrameRate;
    const TimeRecord oldDuration = mFrameDuration;
    mFrameType = type;
    mFrameRate = rate;
    // Dereferenced without a check: SetFrameType and SetFrameRate pass only a type and rate the
    // catalogue offers.
    mFrameDuration = *mCatalogue.Duration(type, rate);
    const FrameSize size = FrameSizeOf(type);
    if (mSharedMem) mSharedMem->SetCurrentVideoFormat(size.width, int(size.height));
    try {
        // Start(0, ...) restarts the pump only, adds no client, and queues the format-changed flag
        // for the next frame.
        if (ran) Start(0, PortRight(), Discontinuity::kDataFormatChanged);
    } catch (...) {
        // If the restart throws, the old format goes back into the stream and segment and one more
        // restart is tried; a failure there propagates.
        mFrameType = oldType;
        mFrameRate = oldRate;
        mFrameDuration = oldDuration;
        const FrameSize old = FrameSizeOf(oldType);
        if (mSharedMem && old.width) mSharedMem->SetCurrentVideoFormat(old.width, int(old.height));
        if (ran) Start(0, PortRight(), Discontinuity::kDataFormatChanged);
    }
}

// ---- The frame path ----------------------------------------------------------------------

// A picture freshly filled from the segment, or the previous one when the segment had none in
// time (the frame repeats it), or black when the segment is not attached.
std::shared_ptr<Picture> Stream::FillPicture(uint32_t size) {
    // Acquire returns the picture pinned once; the Unpin below releases that pin whether or not it
    // was filled.
    std::shared_ptr<Picture> picture = mPictures.Acquire(size);
    if (!picture) {
        // Logged once per stream so a long shortage does not flood the log.
        if (!mLoggedNoMemory)
            Log(kLogEvent, "Stream::FrameArrived(): allocation failed, Error: 0x%X (%s)",
                unsigned(KERN_RESOURCE_SHORTAGE), ErrorText(KERN_RESOURCE_SHORTAGE));
        mLoggedNoMemory = true;
        // Without memory the last picture repeats if its size still matches; otherwise no frame is
        // sent this period.
        return mLastPicture && mLastPicture->Size() == size ? mLastPicture : nullptr;
    }
    uint8_t* bytes = mPictures.Writable(*picture);
    bool filled = false;
    if (!bytes) {
        // cannot be written: the previous picture is repeated
    } else if (mSharedMem && mSharedMem->GetSegment()) {
        float time = 0;
        // FillVideoBuffer reports whether new bytes were copied in; the time it returns is not
        // used.
        filled = mSharedMem->FillVideoBuffer(bytes, size, &time);
    } else {
        if (!mLoggedNoSegment) Log(kLogEvent, "Stream::FrameArrived(): no segment, sending black");
        mLoggedNoSegment = true;
        FillBlack(bytes, size);
        filled = true;
    }
    // Only a filled picture is made read-only; an unpinned, unreturned picture goes back to the
    // pool when its last pointer drops.
    if (filled) mPictures.Filled(*picture);
    mPictures.Unpin(*picture);
    // When nothing was filled the previous same-size picture is answered; otherwise this picture
    // becomes the one later frames fall back to.
    if (!filled && mLastPicture && mLastPicture->Size() == size) return mLastPicture;
    mLastPicture = picture;
    return picture;
}

void Stream::FrameArrived(uint64_t hostTime) {
    mach_timebase_info_data_t base{1, 1};
    mach_timebase_info(&base);
    // Host ticks to nanoseconds by the timebase, e.g. numer 125 and denom 3 turn 3 ticks into 125
    // ns; a 1:1 timebase skips the multiply.
    const uint64_t ns = base.numer == base.denom ? hostTime : hostTime * base.numer / base.denom;
    FrameInfo info;
    info.frameType = mFrameType;
    info.hostTime = hostTime;
    info.timing.duration = mFrameDuration;
    info.timing.presentationTimeStamp =
        ToRecord(CMTimeMakeWithSeconds(double(ns) / 1e9, mFrameDuration.timescale));
    info.timing.decodeTimeStamp = ToRecord(kCMTimeInvalid);
    std::shared_ptr<Picture> picture = FillPicture(FrameBytesOf(mFrameType));
    // Swapped to 0 so pending discontinuity flags go out with exactly one frame, even when that
    // frame gets no picture.
    info.discontinuityFlags = mPendingFlags.exchange(0);
    if (picture) Distribute(std::make_shared<Frame>(info, std::move(picture)));
    // The deck counts the period and waiters wake even when no frame was made.
    mDeck.FrameArrived();
    mFrameAvailable.NotifyAll();
}

// Every client whose queue has room gets the frame; a full queue is passed over.
void Stream::Distribute(const std::shared_ptr<Frame>& frame) {
    // Runs on the pump thread under the client streams lock; every queue receives the same shared
    // Frame.
    std::lock_guard clients(mClientStreamsMutex);
    for (auto& entry : mClientStreams)
        entry.second->Enqueue(frame);
}

}  // namespace CMIO::DPA::Sample::Server
