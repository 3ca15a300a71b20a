// The page of one virtual camera: owns its engine, picks the phone to connect to, shows the
// state without a phone or the connected phone with its live preview and camera controls.
// The engine calls back on its own threads; each callback only emits a signal, and the slots do
// the work on the user-interface thread.
#pragma once

#include <QStackedWidget>
#include <QTimer>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "MCameraTabCallBack.h"
#include "app/engine/CQtClient.h"

namespace Ui {
class CCameraTab;
}

class CCameraTab : public QStackedWidget, public MQtClientCallBack {
    Q_OBJECT
public:
    CCameraTab(int index, MCameraTabCallBack* callback);
    ~CCameraTab() override;

    // MQtClientCallBack, called on engine threads.
    void PeerListUpdated() override;
    void PeerDisconnected() override;
    void FormatListUpdated() override;
    void LinuxAudioDetected() override;
    void CameraButton(int value) override;
    void ExposureButton(int value) override;
    void FlashButton(int value) override;
    void FlipButton(int value) override;
    void ZoomButton(int value) override;

    // Passes the blank-video choice to the engine's segment, when there is one.
    void ApplyBlankVideo(bool blank);

    CQtClient* Engine() const { return engine.get(); }
    bool Started() const { return started; }

signals:
    void ListUpdate();
    void Connected();
    void Disconnected();
    void FormatUpdate();
    void LinuxAudioDetectedSignal();
    void CameraSignal(int value);
    void ExposureSignal(int value);
    void FlashSignal(int value);
    void FlipSignal(int value);
    void ZoomSignal(int value);

public slots:
    void HandleListUpdate();
    void HandleConnected();
    void HandleDisconnected();
    void UpdateDefaultFormatList();
    void EngineTimer();
    void PreviewTimer();
    void ConnectTimer();
    void CameraSlot(int value);
    void ExposureSlot(int value);
    void FlashSlot(int value);
    void FlipSlot(int value);
    void ZoomSlot(int value);
    void CameraButtonReleased();
    void ExposureButtonReleased();
    void FlashButtonReleased();
    void FlipButtonReleased();
    void ZoomChanged(int value);
    void DefaultFormatChanged(int choice);
    void DefaultFormatTimer();
    void LinuxAudioDetectedSlot();
    void LinuxAudioChanged(int choice);
    void on_blankVideoCheckBox_stateChanged(int state);
    void on_autoStartCheckBox_stateChanged(int state);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ConnectSignals();
    void CreateTimers();
    void StartEngine();
    void SetControlsHidden();
    void SelectPeer(const uint8_t* uid, const char* name, size_t nameCapacity);
    void ForgetSelectedPeer();

    const int index;
    MCameraTabCallBack* const callback;
    std::unique_ptr<Ui::CCameraTab> ui;
    std::unique_ptr<CQtClient> engine;
    bool started = false;
    QTimer engineTimer;
    QTimer previewTimer;
    QTimer connectTimer;
    QTimer defaultFormatTimer;
    std::array<uint8_t, 16> selectedUid{};
    std::string selectedName;
};
