// A stream of the virtual camera. The camera stream (scope 'inpt') owns the process's reader of
// the shared segment, its format catalogue and settings, and while at least one client has
// started it, the frame pump: each frame is handed to one queue per client, whose message
// thread sends it. The output stream ('outp') has no formats and no frame source.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <mach/mach_types.h>

#include "ClientStream.h"
#include "Deck.h"
#include "FormatCatalogue.h"
#include "FrameAvailableGuard.h"
#include "FramePump.h"
#include "PictureBuffers.h"
#include "PropertyShadows.h"
#include "SegmentErrorSink.h"
#include "protocol/dpa/MessageSet.h"
#include "protocol/dpa/PortRight.h"
#include "protocol/dpa/VMRegion.h"

class CSharedMem;

namespace CMIO::DPA::Sample::Server {

using Bytes = std::span<const uint8_t>;

class Stream {
public:
    static constexpr uint32_t kElement = 1;
    // How long stopping waits for the remaining clients' queues to drain.
    static constexpr double kDrainSeconds = 1.0;

    explicit Stream(uint32_t scope);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    uint32_t Scope() const { return mScope; }
    bool IsInput() const { return mInput; }
    bool IsRunning() const;

    // Client 0 stands for the stream itself (format changes); throws CAException.
    void Start(mach_port_t client, PortRight framePort, uint32_t discontinuityFlags);
    // Client 0: a complete stop.
    void Stop(mach_port_t client);

    // Properties; the address's selector is a stream selector. Throw CAException.
    void GetPropertyState(const PropertyAddress& address, Bytes qualifier, VMRegion& out) const;
    void SetPropertyState(const PropertyAddress& address, Bytes data);
    void CollectChanges(const PropertyAddress& query, uint64_t since,
                        std::vector<PropertyAddress>& out) const;

    void SetFrameType(FrameType type);
    void SetFrameRate(double rate);

    Deck& GetDeck() { return mDeck; }

    // Called by the pump only.
    void FrameArrived(uint64_t hostTime);

private:
    void Changed(uint32_t selector);
    void StopPump();
    void WaitForQueuesToDrain();
    std::unique_ptr<ClientStream> TakeClientStream(mach_port_t client);
    void ChangeFormat(FrameType type, double rate);
    void ChooseInitialFormat();
    std::shared_ptr<Picture> FillPicture(uint32_t size);
    void Distribute(const std::shared_ptr<Frame>& frame);

    const uint32_t mScope;
    const bool mInput;

    // The segment reader, the error sink writing into it and the picture memory outlive every
    // frame, client stream and the pump (declared first, destroyed last).
    std::unique_ptr<CSharedMem> mSharedMem;
    std::unique_ptr<SegmentErrorSink> mErrorSink;
    PictureBuffers mPictures;

    // Recursive: a format set as a property stops and restarts a running stream through Stop and
    // Start, which take it again ("CMIO::DPA::Sample::Stream state mutex").
    mutable std::recursive_mutex mStateMutex;
    bool mRunning = false;
    mach_port_t mOutputClient = 0;
    std::atomic<uint32_t> mPendingFlags{0};

    std::mutex mClientStreamsMutex;  // client streams mutex
    std::map<mach_port_t, std::unique_ptr<ClientStream>> mClientStreams;
    FrameAvailableGuard mFrameAvailable;

    // Catalogue and settings: changed by the service thread only while the pump is stopped.
    FormatCatalogue mCatalogue;
    FrameType mFrameType = 0;
    double mFrameRate = 30.0;
    TimeRecord mFrameDuration;
    uint32_t mNoDataTimeout = 250;
    uint32_t mDeviceSyncTimeout = 0;
    bool mDeviceSyncTimeoutSet = false;
    uint32_t mNoDataEventCount = 0;
    bool mEndOfData = false;
    PropertyShadows mShadows;

    Deck mDeck;
    // Pump thread only: the latest picture, repeated when no new one comes in time.
    std::shared_ptr<Picture> mLastPicture;
    bool mLoggedNoSegment = false;
    bool mLoggedNoMemory = false;
    std::unique_ptr<FramePump> mPump;
};

}  // namespace CMIO::DPA::Sample::Server
