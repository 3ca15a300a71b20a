// What the engine tells the user interface. Every call arrives on an engine thread (a connection
// thread or the discovery listener), never on the user-interface thread.
#pragma once

class MQtClientCallBack {
public:
    // The peer list or a peer's status changed (from any engine instance).
    virtual void PeerListUpdated() = 0;
    // The active phone's connection failed or ended.
    virtual void PeerDisconnected() = 0;
    // The offered formats were replaced from the phone's camera information.
    virtual void FormatListUpdated() = 0;
    // Never called by the engine; the user interface implements it for its own use.
    virtual void LinuxAudioDetected() = 0;
    // Camera control states reported by the phone.
    virtual void CameraButton(int value) = 0;
    virtual void ExposureButton(int value) = 0;
    virtual void FlashButton(int value) = 0;
    virtual void FlipButton(int value) = 0;
    virtual void ZoomButton(int value) = 0;
    virtual ~MQtClientCallBack() = default;
};
