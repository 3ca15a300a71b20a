// The camera tab and the main window with the real engine, offscreen. Engine notifications are
// raised from worker threads, as the engine does, and must arrive as queued signals.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "TestEnv.h"
#include "app/ui/CameraTab.h"
#include "app/ui/MainWindow.h"
#include "app/ui/SelectedPeers.h"
#include "shared/CSharedMem.h"

using namespace std::chrono_literals;
using uitest::Pump;
using uitest::WaitUntil;

namespace {

// The exact rich text the tests expect in the status label while no phone is connected; it is
// compared whole, markup included.
const char* const kNoPhoneText =
    "<html><head/><body><p style=\"line-height:120%;\"><span>No phone available.<br><br>Please "
    "make sure that:<br>* Tovra Webcam is running on your mobile phone<br>* The phone and this "
    "Mac are connected to the same WiFi</span></p></body></html>";

// Receives the tab's window-side callbacks and records each one in arrival order, so tests can
// check which camera index was reported connected or disconnected and every blank-video change.
struct Recorder : MCameraTabCallBack {
    std::vector<std::pair<int, std::string>> connected;
    std::vector<int> disconnected;
    std::vector<bool> blank;
    void CameraConnected(int index, const std::string& name) override {
        connected.emplace_back(index, name);
    }
    void CameraDisconnected(int index) override { disconnected.push_back(index); }
    void BlankVideoChanged(bool b) override { blank.push_back(b); }
};

// Calls the engine-facing interface from a worker thread, then delivers what it queued.
void FromEngineThread(CCameraTab* tab, const std::function<void(MQtClientCallBack*)>& call) {
    // The worker is joined before delivery, so everything the call posted to the tab is already
    // queued; sendPostedEvents then runs the queued MetaCall events on this thread, and their
    // effect is visible to the next check.
    std::thread worker([&] { call(tab); });
    worker.join();
    QCoreApplication::sendPostedEvents(tab, QEvent::MetaCall);
}

void ClearSettings() {
    // Clearing and syncing means a value one test stored, such as blankVideo, is not seen by the
    // next.
    QSettings("Tovra", "webcam").clear();
    QSettings("Tovra", "webcam").sync();
}

class CameraTabTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The application must exist before any widget is built; the fresh segment name keeps a
        // tab off another test's shared memory, and the start-failure test uses it to block that
        // name under /dev/shm.
        uitest::EnsureApp();
        segment = uitest::UseFreshSegment("tab");
        ClearSettings();
    }
    std::unique_ptr<CCameraTab> MakeTab() {
        auto tab = std::make_unique<CCameraTab>(0, &recorder);
        // Runs the events the constructor posted, so start-up state is in place before a test
        // looks at it.
        QCoreApplication::sendPostedEvents();
        return tab;
    }
    // Finds one of the tab's timers by its object name.
    QTimer* Timer(CCameraTab* tab, const char* name) { return uitest::Find<QTimer>(tab, name); }

    // Every tab MakeTab builds reports here, so in one test the vectors gather callbacks from all
    // of them.
    Recorder recorder;
    std::string segment;
};

// Adds a peer as discovery would (IPv4 address on a port nothing listens on).
void Announce(CQtClient* engine, const uint8_t* uid, int type, const char* name) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4999);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The name goes into a zeroed 256-byte field; copying at most 255 bytes keeps the last byte
    // zero, so a longer name is cut to 255 characters and stays terminated.
    uint8_t field[256] = {};
    std::strncpy(reinterpret_cast<char*>(field), name, sizeof field - 1);
    // Called directly on this thread, unlike FromEngineThread; callers deliver whatever it queued
    // themselves.
    engine->McastPeer(uid, wire::PeerType(type), field, reinterpret_cast<sockaddr*>(&a));
}

}  // namespace

// Expected start-up state: two pages, page zero with the no-phone text, the engine timer at 1000
// ms and the preview timer at 30 ms, no connect timer, and five controls hidden.
TEST_F(CameraTabTest, StartsOnPageZeroWithTimersRunning) {
    auto tab = MakeTab();
    ASSERT_TRUE(tab->Started());
    EXPECT_EQ(tab->objectName(), "CCameraTab");
    EXPECT_EQ(tab->count(), 2);
    EXPECT_EQ(tab->currentIndex(), 0);
    EXPECT_EQ(uitest::Find<QLabel>(tab.get(), "label_status")->text(), kNoPhoneText);
    EXPECT_EQ(uitest::Find<QLabel>(tab.get(), "label_connected_to")->text(),
              "Connected to Android");
    EXPECT_TRUE(Timer(tab.get(), "engineTimer")->isActive());
    EXPECT_EQ(Timer(tab.get(), "engineTimer")->interval(), 1000);
    EXPECT_TRUE(Timer(tab.get(), "previewTimer")->isActive());
    EXPECT_EQ(Timer(tab.get(), "previewTimer")->interval(), 30);
    EXPECT_FALSE(Timer(tab.get(), "connectTimer")->isActive());
    for (const char* hidden : {"linuxAudioText", "linuxAudioDevice", "defaultFormat",
                               "currentFormatLabel", "autoStartCheckBox"})
        EXPECT_TRUE(uitest::Find<QWidget>(tab.get(), hidden)->isHidden()) << hidden;
    // Start-up itself is expected to report camera 0 disconnected exactly once.
    ASSERT_EQ(recorder.disconnected, std::vector<int>{0});
}

TEST_F(CameraTabTest, StartFailureShowsInitalizationFailedAndStartsNoTimer) {
    // A folder where the segment should be: the segment cannot be opened or created.
    const std::string blocker = "/dev/shm" + segment;
    // mkdir fails on an existing path, so a leftover directory or segment of that name fails the
    // test here.
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    auto tab = MakeTab();
    // Removed right after construction: only the start-up attempt has to fail.
    rmdir(blocker.c_str());
    EXPECT_FALSE(tab->Started());
    EXPECT_EQ(tab->currentIndex(), 0);
    EXPECT_EQ(uitest::Find<QLabel>(tab.get(), "label_status")->text(),
              "Initalization failed\nPlease, reinstall Tovra Webcam and reboot your computer");
    for (const char* name : {"engineTimer", "previewTimer", "connectTimer", "defaultFormatTimer"})
        EXPECT_FALSE(Timer(tab.get(), name)->isActive()) << name;

    // A phone showing up later is not taken: there is no segment to publish into.
    const uint8_t uid[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    // The announcement goes to the engine of a tab that never started.
    Announce(tab->Engine(), uid, wire::kPeerAndroid, "Late phone");
    Pump(100ms);
    EXPECT_FALSE(Timer(tab.get(), "connectTimer")->isActive());
    EXPECT_EQ(uitest::Find<QLabel>(tab.get(), "label_connected_to")->text(),
              "Connected to Android");
    // Only the first 20 characters are compared, the length of "Initalization failed".
    EXPECT_EQ(uitest::Find<QLabel>(tab.get(), "label_status")->text().left(20),
              "Initalization failed");
}

TEST_F(CameraTabTest, ConnectAndDisconnectSwitchPagesAndTellTheWindow) {
    auto tab = MakeTab();
    // Drops the start-up disconnect report, so only this test's reports remain.
    recorder.disconnected.clear();
    FromEngineThread(tab.get(), [](MQtClientCallBack* cb) { cb->CameraButton(1); });
    FromEngineThread(tab.get(), [](MQtClientCallBack* cb) { cb->FormatListUpdated(); });
    // After the camera-button report and the format-list update the tab is expected on page 1,
    // with camera 0 reported connected once.
    EXPECT_EQ(tab->currentIndex(), 1);
    ASSERT_EQ(recorder.connected.size(), 1u);
    EXPECT_EQ(recorder.connected[0].first, 0);
    // A new connection starts with every phone control hidden until the phone reports it.
    for (const char* hidden :
         {"cameraButton", "exposureButton", "flashButton", "flipButton", "zoomSlider"})
        EXPECT_TRUE(uitest::Find<QWidget>(tab.get(), hidden)->isHidden()) << hidden;

    // A disconnect is expected to return to page zero, report camera 0 and restore the no-phone
    // text.
    FromEngineThread(tab.get(), [](MQtClientCallBack* cb) { cb->PeerDisconnected(); });
    EXPECT_EQ(tab->currentIndex(), 0);
    EXPECT_EQ(recorder.disconnected, std::vector<int>{0});
    EXPECT_EQ(uitest::Find<QLabel>(tab.get(), "label_status")->text(), kNoPhoneText);
}

TEST_F(CameraTabTest, PeerChoiceAndConnectionLabel) {
    struct Case {
        const char* what;
        uint8_t uid0;
        uint8_t uid15;
        int type;
        const char* name;
        std::optional<QString> label;  // nullopt: never chosen
    };
    // Each case sets the first and last bytes of an otherwise zero uid; the first case's label
    // carries [USB] instead of the announced name, the others the name and [WiFi], and type 3 is
    // passed as a raw number.
    const Case cases[] = {
        {"USB phone, whatever its name", 1, 0, wire::kPeerAndroid, "Pixel 7",
         QString("Connected to Android [USB]")},
        {"WiFi Android phone", 0x42, 7, wire::kPeerAndroid, "Alice's phone",
         QString("Connected to Alice's phone [WiFi]")},
        {"WiFi phone of the other kind", 0x43, 1, wire::kPeerOtherPhone, "Bob",
         QString("Connected to Bob [WiFi]")},
        {"markup in a name stays text", 0x44, 2, wire::kPeerAndroid, "<b>x</b>",
         QString("Connected to <b>x</b> [WiFi]")},
        {"desktop peer", 0x45, 3, wire::kPeerDesktop, "Desk", std::nullopt},
        {"unknown type", 0x46, 4, 3, "Odd", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new tab per case; the uid is removed from the engine's peer list at the end so the
        // next case starts without it.
        auto tab = MakeTab();
        uint8_t uid[16] = {};
        uid[0] = c.uid0;
        uid[15] = c.uid15;
        Announce(tab->Engine(), uid, c.type, c.name);
        // Delivers the queued calls the announcement caused to the tab.
        QCoreApplication::sendPostedEvents(tab.get(), QEvent::MetaCall);
        QLabel* label = uitest::Find<QLabel>(tab.get(), "label_connected_to");
        // Plain text format is why the markup case must show its tags literally.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        if (c.label) {
            EXPECT_EQ(label->text(), *c.label);
            EXPECT_TRUE(Timer(tab.get(), "connectTimer")->isActive());
            // Interval 0: the connect timer fires on the next pass of the event loop.
            EXPECT_EQ(Timer(tab.get(), "connectTimer")->interval(), 0);
            // gSelectedPeers is shared by all tabs and read under gSelectPeerMutex; slot 0 is
            // expected to hold this tab's choice.
            std::lock_guard<std::mutex> l(gSelectPeerMutex);
            EXPECT_EQ(std::memcmp(gSelectedPeers[0], uid, 16), 0);
        } else {
            EXPECT_EQ(label->text(), "Connected to Android");
            EXPECT_FALSE(Timer(tab.get(), "connectTimer")->isActive());
        }
        // Stopped so no connection is ever attempted; only the choice is checked.
        Timer(tab.get(), "connectTimer")->stop();
        tab->Engine()->RemoveFromPeerList(uid);
    }
}

TEST_F(CameraTabTest, TakesFirstPhoneNotHeldByAnotherTab) {
    auto tab = MakeTab();
    const uint8_t first[16] = {0x50, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t second[16] = {0x50, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const uint8_t third[16] = {0x50, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
    {
        std::lock_guard<std::mutex> l(gSelectPeerMutex);
        SetSelectedPeer(2, first);  // another tab has the first phone
    }
    Announce(tab->Engine(), first, wire::kPeerAndroid, "First");
    Announce(tab->Engine(), second, wire::kPeerAndroid, "Second");
    Announce(tab->Engine(), third, wire::kPeerAndroid, "Third");
    QCoreApplication::sendPostedEvents(tab.get(), QEvent::MetaCall);
    // The first phone is held in slot 2, so the tab is expected to skip it and take the second;
    // the third is never reached.
    EXPECT_EQ(uitest::Find<QLabel>(tab.get(), "label_connected_to")->text(),
              "Connected to Second [WiFi]");
    {
        std::lock_guard<std::mutex> l(gSelectPeerMutex);
        EXPECT_EQ(std::memcmp(gSelectedPeers[0], second, 16), 0);
        // Clears slot 2 so no later test sees a selection by another tab.
        SetSelectedPeer(2, nullptr);
    }
    Timer(tab.get(), "connectTimer")->stop();
    // Disconnecting gives the selection up.
    FromEngineThread(tab.get(), [](MQtClientCallBack* cb) { cb->PeerDisconnected(); });
    // Stopped again after the disconnect, in case it was started once more.
    Timer(tab.get(), "connectTimer")->stop();
    // Removes all three announced peers, including the one never chosen.
    for (const uint8_t* uid : {first, second, third})
        tab->Engine()->RemoveFromPeerList(uid);
}

TEST_F(CameraTabTest, ControlsFollowThePhoneReports) {
    using Report = void (MQtClientCallBack::*)(int);
    struct Case {
        const char* button;
        Report report;
        std::vector<int> values;
        bool visible;
        const char* icon;  // nullptr: not checked
    };
    // Pointers to member functions, so one loop can send any of the four reports.
    const Report cam = &MQtClientCallBack::CameraButton;
    const Report exp = &MQtClientCallBack::ExposureButton;
    const Report fla = &MQtClientCallBack::FlashButton;
    const Report fli = &MQtClientCallBack::FlipButton;
    // From a hidden start, each case's values are sent in order and the expected visibility and
    // icon are those after the last one; for example exposure {1, 9} stays visible with the off
    // icon while {1, 2} hides the button.
    const Case cases[] = {
        {"cameraButton", cam, {1}, true, nullptr},
        {"cameraButton", cam, {1, 0}, false, nullptr},
        {"cameraButton", cam, {1, 5}, true, nullptr},
        {"cameraButton", cam, {7}, false, nullptr},
        {"exposureButton", exp, {0}, true, ":/btn_exposure_on.png"},
        {"exposureButton", exp, {1}, true, ":/btn_exposure_off.png"},
        {"exposureButton", exp, {1, 2}, false, nullptr},
        {"exposureButton", exp, {1, 9}, true, ":/btn_exposure_off.png"},
        {"flashButton", fla, {0}, true, ":/btn_flash_off.png"},
        {"flashButton", fla, {1}, true, ":/btn_flash_on.png"},
        {"flashButton", fla, {0, 2}, false, nullptr},
        {"flashButton", fla, {1, 3}, true, ":/btn_flash_on.png"},
        {"flipButton", fli, {0}, true, ":/btn_flip_off.png"},
        {"flipButton", fli, {1}, true, ":/btn_flip_on.png"},
        {"flipButton", fli, {1, 3}, false, nullptr},
        {"flipButton", fli, {1, 2}, true, ":/btn_flip_on.png"},
        {"flipButton", fli, {2}, false, nullptr},
    };
    auto tab = MakeTab();
    for (const Case& c : cases) {
        // The trace names the button and the last value sent.
        SCOPED_TRACE(std::string(c.button) + " after " + std::to_string(c.values.back()));
        // Resetting before each case keeps the cases independent of one another.
        tab->HandleConnected();  // every control hidden
        // (cb->*c.report)(v) calls the chosen report on the tab from a worker thread, one value at
        // a time.
        for (int v : c.values)
            FromEngineThread(tab.get(), [&](MQtClientCallBack* cb) { (cb->*c.report)(v); });
        auto* button = uitest::Find<QPushButton>(tab.get(), c.button);
        EXPECT_EQ(!button->isHidden(), c.visible);
        if (c.icon) {
            EXPECT_TRUE(uitest::ShowsIcon(button, c.icon));
        }
    }
}

TEST_F(CameraTabTest, ZoomFromThePhoneIsNotSentBack) {
    auto tab = MakeTab();
    auto* slider = uitest::Find<QSlider>(tab.get(), "zoomSlider");
    EXPECT_EQ(slider->minimum(), 0);
    EXPECT_EQ(slider->maximum(), 100);
    EXPECT_EQ(slider->orientation(), Qt::Vertical);
    EXPECT_EQ(slider->toolTip(), "Zoom");
    int changes = 0;
    // Counts valueChanged signals to tell a value set from the phone apart from one the user sets.
    QObject::connect(slider, &QSlider::valueChanged, [&](int) { ++changes; });
    tab->HandleConnected();
    FromEngineThread(tab.get(), [](MQtClientCallBack* cb) { cb->ZoomButton(40); });
    EXPECT_EQ(slider->value(), 40);
    EXPECT_FALSE(slider->isHidden());
    // The phone's zoom moved the slider without emitting valueChanged.
    EXPECT_EQ(changes, 0);
    slider->setValue(70);  // the user drags it
    // A user change does emit it, once.
    EXPECT_EQ(changes, 1);
}

TEST_F(CameraTabTest, DefaultFormatListAndItsThreeSecondLock) {
    auto tab = MakeTab();
    auto* list = uitest::Find<QComboBox>(tab.get(), "defaultFormat");
    // Expected entries: "Automatic" first, then each engine format as "W x H", e.g. 1280 by 720
    // shows as "1280 x 720".
    QStringList expected{"Automatic"};
    for (const auto& f : tab->Engine()->GetFormats())
        expected << QString("%1 x %2").arg(f.width).arg(f.height);
    // At least one real format, or choosing index 1 below would pick nothing.
    ASSERT_GE(expected.size(), 2);
    QStringList shown;
    for (int i = 0; i < list->count(); ++i)
        shown << list->itemText(i);
    EXPECT_EQ(shown, expected);

    // Filling the list chose "Automatic": the list is locked for three seconds.
    QTimer* lock = Timer(tab.get(), "defaultFormatTimer");
    EXPECT_FALSE(list->isEnabled());
    EXPECT_TRUE(lock->isActive());
    EXPECT_TRUE(lock->isSingleShot());
    EXPECT_EQ(lock->interval(), 3000);
    // Waits up to 4 s, one more than the 3 s lock.
    EXPECT_TRUE(WaitUntil([&] { return list->isEnabled(); }, 4s));

    // Choosing one size offers it alone.
    const auto formats = tab->Engine()->GetFormats();
    // Index 1 is the first engine format, as "Automatic" takes index 0; choosing it locks the list
    // again.
    list->setCurrentIndex(1);
    EXPECT_FALSE(list->isEnabled());
    const CamSharedMem::Segment* seg = tab->Engine()->GetSharedMem()->GetSegment();
    ASSERT_NE(seg, nullptr);
    // The shared segment is then expected to list exactly that one format.
    EXPECT_EQ(seg->formatCount, 1u);
    EXPECT_EQ(uint32_t(seg->formats[0].width), formats[0].width);
    EXPECT_EQ(uint32_t(seg->formats[0].height), formats[0].height);
}

// Same fixture, so each window test also gets a fresh segment and cleared settings.
class MainWindowTest : public CameraTabTest {};

TEST_F(MainWindowTest, FixedSizeTitleAndOneHiddenTabBar) {
    MainWindow window;
    window.show();
    EXPECT_EQ(window.objectName(), "MainWindow");
    EXPECT_EQ(window.windowTitle(), "Tovra Webcam for Mac v2.4.2");
    EXPECT_EQ(window.minimumSize(), QSize(500, 400));
    EXPECT_EQ(window.maximumSize(), QSize(500, 400));
    EXPECT_EQ(window.size(), QSize(500, 400));
    EXPECT_EQ(window.font().pointSize(), 10);
    EXPECT_EQ(window.locale(), QLocale(QLocale::English, QLocale::UnitedKingdom));
    auto* tabs = uitest::Find<QTabWidget>(&window, "tabWidget");
    ASSERT_EQ(tabs->count(), 1);
    EXPECT_EQ(tabs->tabText(0), "Camera #1");
    EXPECT_NE(window.CameraTab(0), nullptr);
    EXPECT_EQ(window.findChild<QWidget*>("tab"), nullptr);  // the placeholder page is gone
    // With a single tab, the bar is expected to stay hidden.
    EXPECT_FALSE(tabs->tabBar()->isVisible());
}

TEST_F(MainWindowTest, ClosingHidesAndTheEngineGoesOn) {
    MainWindow window;
    window.show();
    ASSERT_TRUE(WaitUntil([&] { return window.isVisible(); }, 2s));
    EXPECT_FALSE(window.close());  // refused: only hidden
    EXPECT_TRUE(window.isHidden());
    CCameraTab* tab = window.CameraTab(0);
    EXPECT_TRUE(Timer(tab, "engineTimer")->isActive());
    EXPECT_TRUE(Timer(tab, "previewTimer")->isActive());
    // The segment still shows the application running while the window is hidden.
    EXPECT_EQ(tab->Engine()->GetSharedMem()->GetSegment()->appRunning, 1);
    window.showNormal();
    EXPECT_TRUE(window.isVisible());
}

TEST_F(MainWindowTest, TabColourFollowsTheConnection) {
    MainWindow window;
    CCameraTab* tab = window.CameraTab(0);
    auto* bar = uitest::Find<QTabWidget>(&window, "tabWidget")->tabBar();
    // The window is never shown here; a format-list update is expected to colour the tab dark
    // green and a disconnect black.
    FromEngineThread(tab, [](MQtClientCallBack* cb) { cb->FormatListUpdated(); });
    EXPECT_EQ(bar->tabTextColor(0), QColor(Qt::darkGreen));
    FromEngineThread(tab, [](MQtClientCallBack* cb) { cb->PeerDisconnected(); });
    EXPECT_EQ(bar->tabTextColor(0), QColor(Qt::black));
}

TEST_F(MainWindowTest, BlankVideoIsStoredAndAppliedAtOnce) {
    {
        // The first window is destroyed at the end of this block, before the second start.
        MainWindow window;
        auto* box = uitest::Find<QCheckBox>(&window, "blankVideoCheckBox");
        const CamSharedMem::Segment* seg =
            window.CameraTab(0)->Engine()->GetSharedMem()->GetSegment();
        window.show();
        // Nothing stored: unchecked, and the segment's flag stays 0.
        EXPECT_FALSE(box->isChecked());
        EXPECT_EQ(seg->blankVideo, 0);
        // Not even a stored false: the key is absent after ClearSettings.
        EXPECT_FALSE(QSettings("Tovra", "webcam").contains("blankVideo"));

        box->click();
        EXPECT_TRUE(QSettings("Tovra", "webcam").value("blankVideo").toBool());
        EXPECT_EQ(seg->blankVideo, 1);
        box->click();
        EXPECT_FALSE(QSettings("Tovra", "webcam").value("blankVideo").toBool());
        EXPECT_EQ(seg->blankVideo, 0);

        // The box reflects the stored value each time the tab is shown.
        window.hide();
        // Stored while the window is hidden, so only the next show can apply it.
        QSettings("Tovra", "webcam").setValue("blankVideo", true);
        window.show();
        EXPECT_TRUE(box->isChecked());
        EXPECT_EQ(seg->blankVideo, 1);
    }
    // Next start of the application: checked again, flag set once the tab is shown.
    uitest::UseFreshSegment("tab");
    // A new segment name, so the flag starts at 0 as on a fresh start while the stored setting
    // remains.
    MainWindow window;
    const CamSharedMem::Segment* seg = window.CameraTab(0)->Engine()->GetSharedMem()->GetSegment();
    EXPECT_EQ(seg->blankVideo, 0);
    window.show();
    EXPECT_TRUE(uitest::Find<QCheckBox>(&window, "blankVideoCheckBox")->isChecked());
    EXPECT_EQ(seg->blankVideo, 1);
}
