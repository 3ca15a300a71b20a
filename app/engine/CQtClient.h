// The engine controller: the one object through which the user interface drives the engine.
// It is the peer manager (owns the phone connection and receives its messages) and on top owns
// the shared segment writer, the decoder and the pool of decoded frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "COutBuf.h"
#include "CSwDec.h"
#include "FrameConvert.h"
#include "MQtClientCallBack.h"
#include "PreviewBuffer.h"
#include "app/link/CClient.h"
#include "shared/CamSharedMem.h"

class CSharedMem;

class CQtClient : public CClient, public MSwDecCallBack {
public:
    struct VideoSize {
        uint32_t width;
        uint32_t height;
        bool operator==(const VideoSize&) const = default;
    };

    // Slots of the user interfaces that hear every peer list change, by index 0 to 3. Written
    // only by the controllers' construction and destruction.
    static MQtClientCallBack* peerListCallBacks[4];

    CQtClient(int index, MQtClientCallBack* callback);
    // Stops everything that calls in, as Stop does. Call Stop first when a connection may still
    // be calling the hooks: destruction itself must not race with them.
    ~CQtClient() override;

    // Attaches the segment and starts the decoder; false when the segment cannot be attached.
    bool Start();
    // Drops the connection, stops discovery (index 0) and the decoder.
    void Stop();
    // Asks the phone for a new size when the virtual camera's format changed (every second; each
    // decoded picture checks too).
    void Timer();
    // 0: offer all formats; k from 1: offer only the k-th of the formats.
    void SetDefaultFormat(int choice);

    // Camera controls sent to the active phone; false when there is none or sending failed.
    bool ToggleCamera();
    bool ToggleExposure();
    bool ToggleFlash();
    bool FlipImage();
    bool SetZoom(int zoom);
    bool SendCamButtonMsg(wire::CamButton button, int value);

    // The latest preview (BGRA, row stride 4 x width, height 192) when a new one is ready. The
    // pixels stay untouched until the next call that returns true.
    bool GetPreviewImage(unsigned& width, unsigned& height, uint8_t*& data);

    // The sizes the phone can deliver, smallest area first; the user's format choices index it.
    std::vector<VideoSize> GetFormats() const;
    // The segment writer; null before Start.
    CSharedMem* GetSharedMem() const { return sharedMem_.get(); }

    // MSwDecCallBack, on the decoder thread: converts the oldest decoded picture into the segment.
    void SwDecReady() override;

    // Chooses the size to ask the phone for, given the virtual camera's format and the offered
    // sizes in order.
    static VideoSize ChooseVideoSize(int32_t width, int32_t height,
                                     const std::vector<VideoSize>& formats);

protected:
    // Peer manager hooks.
    void PeerListUpdated() override;
    void PeerDisconnected() override;
    void HandleCamInfoMsg(CClientNet* connection, const wire::CamInfoMsg* message) override;
    void HandleCamButtonMsg(wire::CamButton button, int value) override;
    void VideoFrame(uint8_t* data, int length, float time) override;
    void AudioFrame(int16_t* samples, int length) override;

private:
    CSharedMem* Segment() const;  // the attached segment, or null
    void LoadFormatsFromSegment();
    VideoSize ChooseVideoSize();
    void FollowCurrentFormat(const CamSharedMem::VideoFormat& current);
    void SetSharedMemFormats(const std::vector<VideoSize>& formats);
    bool SendToActive(const wire::Bytes& message);
    void SetActive(CClientNet* connection);
    void ClearActive(const CClientNet* onlyIf = nullptr);
    void RestateMobileConnected();
    bool DeliverPicture(CSharedMem& segment, const CamSharedMem::VideoFormat& format,
                        const AVFrame* frame, float time);
    void StopDecoder();

    MQtClientCallBack* callback_;
    std::unique_ptr<CSharedMem> sharedMem_;
    std::atomic<bool> segmentReady_{false};  // sharedMem_ attached; set once by Start
    COutBuf framePool_;

    std::mutex decoderMutex_;  // guards the decoder_ pointer against Start / Stop
    std::unique_ptr<CSwDec> decoder_;

    mutable std::mutex formatsMutex_;  // guards formats_ and the last format
    std::vector<VideoSize> formats_;
    int32_t lastWidth_ = 0;
    int32_t lastHeight_ = 0;

    // The connection that delivered the last camera information. Held while it is used, and
    // cleared by its connection thread as that thread ends, before anything can destroy it.
    std::mutex activeMutex_;
    CClientNet* active_ = nullptr;

    // From the phone's camera information until it disconnects (its connection thread). The
    // segment's flag is only restated from it: another process may overwrite the flag.
    std::atomic<bool> phoneConnected_{false};

    frameconv::Converter converter_;  // decoder thread only
    PreviewBuffer preview_;
};
