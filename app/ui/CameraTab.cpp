/*
 * Drives one engine. Engine callbacks arrive on engine threads and only emit signals, which are
 * delivered queued to slots on the interface thread. A list update makes the tab claim the first
 * phone-type peer that no other tab holds, recording it in the shared selected-peer table, and a
 * connect timer then asks the engine to connect. The format list arriving raises Connected and
 * shows the camera page, while a disconnect clears both the tab's choice and the table's entry and
 * returns to the no-phone page. Timers drive the engine once a second and refresh the preview
 * every 30 ms.
 */
#include "CameraTab.h"

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Resources.h"
#include "SelectedPeers.h"
#include "Settings.h"
#include "shared/CSharedMem.h"
#include "ui_CameraTab.h"

namespace {

constexpr int kEngineTimerMs = 1000;
constexpr int kPreviewTimerMs = 30;
constexpr int kTabStaggerMs = 500;
constexpr int kDefaultFormatLockMs = 3000;

// Shown in place of the status text when the engine fails to start; started then stays false, so
// the tab never connects.
const char* const kInitFailedText =
    "Initalization failed\nPlease, reinstall Tovra Webcam and reboot your computer";

const char* const kNoPhoneText =
    "<html><head/><body><p style=\"line-height:120%;\"><span>"
    "No phone available.<br><br>"
    "Please make sure that:<br>"
    "* Tovra Webcam is running on your mobile phone<br>"
    "* The phone and this Mac are connected to the same WiFi"
    "</span></p></body></html>";

// Phones announce themselves with one of these types; anything else is not a camera.
bool IsPhoneType(int type) {
    return type == wire::kPeerAndroid || type == wire::kPeerOtherPhone;
}

// A phone reached over USB gets a synthetic uid: a small first byte, all other bytes zero.
bool IsUsbUid(const uint8_t* uid) {
    // Byte 0 is not checked: a uid of 3 followed by fifteen zero bytes counts as USB, while any
    // nonzero later byte makes it a WiFi peer.
    return std::all_of(uid + 1, uid + kUidSize, [](uint8_t b) { return b == 0; });
}

}  // namespace

CCameraTab::CCameraTab(int index, MCameraTabCallBack* callback)
    : index(index), callback(callback), ui(new Ui::CCameraTab) {
    InitResources();
    ui->setupUi(this);
    ConnectSignals();
    CreateTimers();
    ui->linuxAudioText->hide();
    ui->linuxAudioDevice->hide();
    ui->defaultFormat->hide();
    ui->currentFormatLabel->hide();
    ui->autoStartCheckBox->hide();
    // Tab n waits n times 500 ms before creating its engine, so tab 2 waits one second and tab 0
    // does not wait at all.
    if (index > 0) QThread::msleep(index * kTabStaggerMs);
    engine = std::make_unique<CQtClient>(index, this);
    StartEngine();
}

CCameraTab::~CCameraTab() {
    // Timers stop first so that no slot reaches the engine while it is being stopped.
    connectTimer.stop();
    previewTimer.stop();
    engineTimer.stop();
    defaultFormatTimer.stop();
    if (engine) {
        engine->Stop();  // joins the engine's threads: no callback after this
        // The connection was ended here, not by the phone: readers must not go on believing a
        // phone streams.
        if (CSharedMem* segment = engine->GetSharedMem()) segment->SetMobileConnected(false);
    }
    engine.reset();
    ui.reset();
}

void CCameraTab::ConnectSignals() {
    // Queued even when emitted on this thread: a callback raised inside an engine call made
    // from a slot (a failed Connect updates the list) must not re-enter the tab.
    const auto q = Qt::QueuedConnection;
    connect(this, &CCameraTab::ListUpdate, this, &CCameraTab::HandleListUpdate, q);
    connect(this, &CCameraTab::Connected, this, &CCameraTab::HandleConnected, q);
    connect(this, &CCameraTab::Disconnected, this, &CCameraTab::HandleDisconnected, q);
    connect(this, &CCameraTab::FormatUpdate, this, &CCameraTab::UpdateDefaultFormatList, q);
    connect(this, &CCameraTab::LinuxAudioDetectedSignal, this, &CCameraTab::LinuxAudioDetectedSlot,
            q);
    connect(this, &CCameraTab::CameraSignal, this, &CCameraTab::CameraSlot, q);
    connect(this, &CCameraTab::ExposureSignal, this, &CCameraTab::ExposureSlot, q);
    connect(this, &CCameraTab::FlashSignal, this, &CCameraTab::FlashSlot, q);
    connect(this, &CCameraTab::FlipSignal, this, &CCameraTab::FlipSlot, q);
    connect(this, &CCameraTab::ZoomSignal, this, &CCameraTab::ZoomSlot, q);

    connect(ui->defaultFormat, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &CCameraTab::DefaultFormatChanged);
    connect(ui->linuxAudioDevice, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &CCameraTab::LinuxAudioChanged);
    connect(ui->cameraButton, &QPushButton::released, this, &CCameraTab::CameraButtonReleased);
    connect(ui->exposureButton, &QPushButton::released, this, &CCameraTab::ExposureButtonReleased);
    connect(ui->flashButton, &QPushButton::released, this, &CCameraTab::FlashButtonReleased);
    connect(ui->flipButton, &QPushButton::released, this, &CCameraTab::FlipButtonReleased);
    connect(ui->zoomSlider, &QSlider::valueChanged, this, &CCameraTab::ZoomChanged);
}

void CCameraTab::CreateTimers() {
    engineTimer.setObjectName("engineTimer");
    previewTimer.setObjectName("previewTimer");
    connectTimer.setObjectName("connectTimer");
    defaultFormatTimer.setObjectName("defaultFormatTimer");
    // Parented so that tests and tools can find them by name.
    for (QTimer* t : {&engineTimer, &previewTimer, &connectTimer, &defaultFormatTimer})
        t->setParent(this);
    // connectTimer is single-shot, so each SelectPeer arms exactly one connect attempt.
    connectTimer.setSingleShot(true);
    defaultFormatTimer.setSingleShot(true);
    connect(&engineTimer, &QTimer::timeout, this, &CCameraTab::EngineTimer);
    connect(&previewTimer, &QTimer::timeout, this, &CCameraTab::PreviewTimer);
    connect(&connectTimer, &QTimer::timeout, this, &CCameraTab::ConnectTimer);
    connect(&defaultFormatTimer, &QTimer::timeout, this, &CCameraTab::DefaultFormatTimer);
}

void CCameraTab::StartEngine() {
    if (!engine->Start()) {
        ui->label_status->setText(kInitFailedText);
        return;
    }
    started = true;
    engineTimer.start(kEngineTimerMs);
    previewTimer.start(kPreviewTimerMs);
    // Puts the tab in its no-phone state and clears its table entry before the first peer list
    // arrives.
    HandleDisconnected();
    UpdateDefaultFormatList();
}

// ---- engine callbacks (engine threads): signals only ----

void CCameraTab::PeerListUpdated() {
    emit ListUpdate();
}

void CCameraTab::PeerDisconnected() {
    // Disconnected is queued before ListUpdate, so the tab's choice is cleared before the list is
    // searched again.
    emit Disconnected();
    emit ListUpdate();
}

void CCameraTab::FormatListUpdated() {
    emit FormatUpdate();
    // FormatUpdate is queued ahead of Connected, so the format list is refilled before the
    // connected page shows.
    emit Connected();
}

void CCameraTab::LinuxAudioDetected() {
    emit LinuxAudioDetectedSignal();
}
void CCameraTab::CameraButton(int value) {
    emit CameraSignal(value);
}
void CCameraTab::ExposureButton(int value) {
    emit ExposureSignal(value);
}
void CCameraTab::FlashButton(int value) {
    emit FlashSignal(value);
}
void CCameraTab::FlipButton(int value) {
    emit FlipSignal(value);
}
void CCameraTab::ZoomButton(int value) {
    emit ZoomSignal(value);
}

// ---- peer choice and connection state ----

void CCameraTab::HandleListUpdate() {
    // Without a started engine there is no segment to publish into: never connect.
    if (!started || !IsZeroUid(selectedUid.data())) return;
    // Lock order as the shared table requires: the peer list lock first, then the selection lock.
    // The list lock stays held through SelectPeer, so taken is used under the same lock that
    // guarded the search.
    std::lock_guard<std::mutex> listLock(CClient::lock);
    const CClient::Peer* taken = nullptr;
    {
        std::lock_guard<std::mutex> selectLock(gSelectPeerMutex);
        for (const auto& peer : CClient::peerList) {
            // Zero uids are skipped because a zero uid would match any free row of the table.
            if (!IsPhoneType(peer->type) || IsZeroUid(peer->uid)) continue;
            if (HeldByOtherTab(peer->uid, index)) continue;
            taken = peer.get();
            // Claimed in the table before the selection lock is released, so another tab searching
            // right after sees this peer as held.
            SetSelectedPeer(index, peer->uid);
            break;
        }
    }
    // nameCapacity is the whole array size, so a name that fills the array with no terminator
    // still stops at its end.
    if (taken) SelectPeer(taken->uid, taken->name, sizeof taken->name);
}

void CCameraTab::SelectPeer(const uint8_t* uid, const char* name, size_t nameCapacity) {
    // The name comes from the network: bounded, and shown as plain text only.
    selectedName.assign(name, strnlen(name, nameCapacity));
    if (IsUsbUid(uid))
        ui->label_connected_to->setText("Connected to Android [USB]");
    else
        ui->label_connected_to->setText("Connected to " + QString::fromStdString(selectedName) +
                                        " [WiFi]");
    std::copy(uid, uid + kUidSize, selectedUid.begin());
    // With index 0 the delay is 0 ms, so the connect runs on the next pass of the event loop
    // rather than inside this slot.
    connectTimer.start(index * kTabStaggerMs);
}

void CCameraTab::ForgetSelectedPeer() {
    selectedUid.fill(0);
    selectedName.clear();
}

void CCameraTab::ConnectTimer() {
    if (IsZeroUid(selectedUid.data())) return;
    // A failed connect clears only the tab's own choice; the list update that a failed Connect
    // raises can then pick a phone again.
    if (!engine->Connect(selectedUid.data())) ForgetSelectedPeer();
}

void CCameraTab::SetControlsHidden() {
    ui->cameraButton->hide();
    ui->exposureButton->hide();
    ui->flashButton->hide();
    ui->flipButton->hide();
    ui->zoomSlider->hide();
}

void CCameraTab::HandleConnected() {
    SetControlsHidden();
    // Page 1 shows the connected phone; page 0 shows the no-phone status.
    setCurrentIndex(1);
    if (callback) callback->CameraConnected(index, selectedName);
}

void CCameraTab::HandleDisconnected() {
    SetControlsHidden();
    ui->label_status->setText(kNoPhoneText);
    setCurrentIndex(0);
    ForgetSelectedPeer();
    {
        std::lock_guard<std::mutex> selectLock(gSelectPeerMutex);
        SetSelectedPeer(index, nullptr);
    }
    if (callback) callback->CameraDisconnected(index);
}

// ---- timers ----

void CCameraTab::EngineTimer() {
    engine->Timer();
}

void CCameraTab::PreviewTimer() {
    // A hidden window (closed, or started with --tray) has nothing to refresh.
    if (window()->isMinimized() || !isVisible()) return;
    unsigned width = 0, height = 0;
    unsigned char* pixels = nullptr;
    if (!engine->GetPreviewImage(width, height, pixels) || !pixels || width == 0 || height == 0)
        return;
    // QImage wraps the engine's buffer without copying; each row is width*4 bytes, for example
    // 2560 bytes for a width of 640.
    const QImage image(pixels, int(width), int(height), int(width) * 4, QImage::Format_RGB32);
    ui->previewLabel->setFixedSize(int(width), int(height));
    ui->previewLabel->setPixmap(QPixmap::fromImage(image));  // copies the pixels
}

// ---- controls reported by the phone ----

void CCameraTab::CameraSlot(int value) {
    // Only 0 and 1 change the camera button: 1 shows it, 0 hides it, and any other value leaves it
    // as it is.
    if (value == 0 || value == 1) ui->cameraButton->setVisible(value == 1);
}

void CCameraTab::ExposureSlot(int value) {
    // 2 hides the button; 0 and 1 pick the icon and show it; other values are ignored.
    if (value == 2) {
        ui->exposureButton->hide();
    } else if (value == 0 || value == 1) {
        ui->exposureButton->setIcon(
            QIcon(value == 0 ? ":/btn_exposure_on.png" : ":/btn_exposure_off.png"));
        ui->exposureButton->show();
    }
}

void CCameraTab::FlashSlot(int value) {
    if (value == 2) {
        ui->flashButton->hide();
    } else if (value == 0 || value == 1) {
        ui->flashButton->setIcon(QIcon(value == 0 ? ":/btn_flash_off.png" : ":/btn_flash_on.png"));
        ui->flashButton->show();
    }
}

void CCameraTab::FlipSlot(int value) {
    // Here 3 hides the button, not 2; 2 and any other value leave it unchanged.
    if (value == 3) {
        ui->flipButton->hide();
    } else if (value == 0 || value == 1) {
        ui->flipButton->setIcon(QIcon(value == 0 ? ":/btn_flip_off.png" : ":/btn_flip_on.png"));
        ui->flipButton->show();
    }
}

void CCameraTab::ZoomSlot(int value) {
    // The phone's own value must not be sent back to it.
    const QSignalBlocker block(ui->zoomSlider);
    ui->zoomSlider->setValue(value);
    ui->zoomSlider->show();
}

// ---- user actions ----

void CCameraTab::CameraButtonReleased() {
    engine->ToggleCamera();
}
void CCameraTab::ExposureButtonReleased() {
    engine->ToggleExposure();
}
void CCameraTab::FlashButtonReleased() {
    engine->ToggleFlash();
}
void CCameraTab::FlipButtonReleased() {
    engine->FlipImage();
}
void CCameraTab::ZoomChanged(int value) {
    engine->SetZoom(value);
}

void CCameraTab::UpdateDefaultFormatList() {
    ui->defaultFormat->clear();
    // Entry 0 is Automatic, so format k of the engine's list lands at entry k+1, and that entry
    // number is what DefaultFormatChanged sends.
    ui->defaultFormat->addItem("Automatic");
    for (const auto& [width, height] : engine->GetFormats())
        ui->defaultFormat->addItem(QString("%1 x %2").arg(width).arg(height));
}

void CCameraTab::DefaultFormatChanged(int choice) {
    if (choice < 0 || !started) return;  // the list was cleared
    engine->SetDefaultFormat(choice);
    // The box stays disabled for 3 s after each choice, until DefaultFormatTimer enables it again.
    ui->defaultFormat->setEnabled(false);
    defaultFormatTimer.start(kDefaultFormatLockMs);
}

void CCameraTab::DefaultFormatTimer() {
    ui->defaultFormat->setEnabled(true);
}

// ---- settings ----

void CCameraTab::showEvent(QShowEvent* event) {
    {
        // Both boxes are set with signals blocked, so refreshing them on show neither calls back
        // into the window nor rewrites the stored setting.
        const QSignalBlocker block(ui->autoStartCheckBox);
        ui->autoStartCheckBox->setChecked(false);
    }
    const bool blank = settings::BlankVideo();
    {
        const QSignalBlocker block(ui->blankVideoCheckBox);
        ui->blankVideoCheckBox->setChecked(blank);
    }
    // The stored value is applied directly, since the blocked check box sent nothing.
    ApplyBlankVideo(blank);
    QStackedWidget::showEvent(event);
}

void CCameraTab::ApplyBlankVideo(bool blank) {
    if (!engine) return;
    if (CSharedMem* segment = engine->GetSharedMem()) segment->SetBlankVideo(blank);
}

void CCameraTab::on_blankVideoCheckBox_stateChanged(int state) {
    // The segment is not touched here; applying the choice is left to the callback.
    if (callback) callback->BlankVideoChanged(state == Qt::Checked);
}

// Nothing to do on this platform: no start at login, no separate audio device choice.
void CCameraTab::on_autoStartCheckBox_stateChanged(int) {}
void CCameraTab::LinuxAudioDetectedSlot() {}
void CCameraTab::LinuxAudioChanged(int) {}
