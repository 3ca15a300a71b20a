// The main window with its camera tab and the real engine against the simulated phone: the phone
// is found and connected, its controls appear as it reports them, the user's presses reach it,
// its own reports are not sent back, and its going away leads back to the page without a phone.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>

#include <csignal>

#include "Child.h"
#include "TestEnv.h"
#include "app/ui/CameraTab.h"
#include "app/ui/MainWindow.h"
#include "shared/CSharedMem.h"

using namespace std::chrono_literals;
using uitest::SummaryCount;
using uitest::WaitUntil;

TEST(PhoneTab, ConnectsShowsControlsAndFollowsThePhone) {
    if (!uitest::InPrivateNetworkNamespace()) GTEST_SKIP() << "needs a network namespace";
    ASSERT_TRUE(uitest::AddListeningInterface());
    uitest::EnsureApp();
    const std::string segment = uitest::UseFreshSegment("phone");
    QSettings("Tovra", "webcam").clear();

    uitest::Child phone({uitest::ToolPath("tovra-phone"), "--announce-to", "127.0.0.1",
                         "--announce-interval", "0.2", "--sizes", "1920x1080,640x480,1280x720",
                         "--name", "Test Phone"});
    ASSERT_TRUE(phone.Started());

    MainWindow window;
    window.show();
    CCameraTab* tab = window.CameraTab(0);
    ASSERT_TRUE(tab->Started());
    ASSERT_TRUE(WaitUntil([&] { return tab->currentIndex() == 1; }, 20s)) << phone.Output();
    EXPECT_EQ(uitest::Find<QLabel>(tab, "label_connected_to")->text(),
              "Connected to Test Phone [WiFi]");
    auto* bar = uitest::Find<QTabWidget>(&window, "tabWidget")->tabBar();
    EXPECT_EQ(bar->tabTextColor(0), QColor(Qt::darkGreen));
    const CamSharedMem::Segment* seg = tab->Engine()->GetSharedMem()->GetSegment();
    EXPECT_TRUE(WaitUntil([&] { return seg->mobileConnected == 1; }, 5s));

    // The phone reports every control at connection time.
    auto* camera = uitest::Find<QPushButton>(tab, "cameraButton");
    auto* exposure = uitest::Find<QPushButton>(tab, "exposureButton");
    auto* flash = uitest::Find<QPushButton>(tab, "flashButton");
    auto* flip = uitest::Find<QPushButton>(tab, "flipButton");
    auto* zoom = uitest::Find<QSlider>(tab, "zoomSlider");
    EXPECT_TRUE(WaitUntil(
        [&] {
            return camera->isVisible() && exposure->isVisible() && flash->isVisible() &&
                   flip->isVisible() && zoom->isVisible();
        },
        5s));
    EXPECT_TRUE(uitest::ShowsIcon(exposure, ":/btn_exposure_on.png"));
    EXPECT_TRUE(uitest::ShowsIcon(flash, ":/btn_flash_off.png"));
    EXPECT_TRUE(uitest::ShowsIcon(flip, ":/btn_flip_off.png"));
    EXPECT_EQ(zoom->value(), 0);

    // The phone's sizes, smallest first, behind "Automatic".
    auto* formats = uitest::Find<QComboBox>(tab, "defaultFormat");
    QStringList shown;
    for (int i = 0; i < formats->count(); ++i)
        shown << formats->itemText(i);
    EXPECT_EQ(shown, QStringList({"Automatic", "640 x 480", "1280 x 720", "1920 x 1080"}));

    // Live preview: 192 rows, as wide as the picture's aspect asks.
    auto* preview = uitest::Find<QLabel>(tab, "previewLabel");
    EXPECT_TRUE(WaitUntil([&] { return !preview->pixmap(Qt::ReturnByValue).isNull(); }, 10s));
    EXPECT_EQ(preview->pixmap(Qt::ReturnByValue).height(), 192);
    EXPECT_EQ(preview->size(), preview->pixmap(Qt::ReturnByValue).size());

    // A press reaches the phone; the icon changes only when the phone reports the new state.
    flash->click();
    EXPECT_TRUE(WaitUntil([&] { return uitest::ShowsIcon(flash, ":/btn_flash_on.png"); }, 5s));
    // The user's zoom goes to the phone, the phone's answer is not sent back.
    zoom->setValue(55);
    EXPECT_TRUE(WaitUntil([&] { return zoom->value() == 55; }, 1s));
    uitest::Pump(1s);

    // One size chosen: the camera offers it alone and the phone is asked for it.
    WaitUntil([&] { return formats->isEnabled(); }, 4s);
    formats->setCurrentIndex(2);
    EXPECT_EQ(seg->formatCount, 1u);
    EXPECT_EQ(seg->formats[0].width, 1280);
    EXPECT_EQ(seg->formats[0].height, 720);
    uitest::Pump(1s);

    phone.Signal(SIGTERM);
    ASSERT_TRUE(phone.Wait(10s).has_value());
    EXPECT_TRUE(WaitUntil([&] { return tab->currentIndex() == 0; }, 10s));
    EXPECT_EQ(seg->mobileConnected, 0);
    EXPECT_EQ(bar->tabTextColor(0), QColor(Qt::black));

    const std::string summary = phone.Output();
    EXPECT_EQ(SummaryCount(summary, "buttons"), 2) << summary;  // flash and zoom, nothing echoed
    EXPECT_GT(SummaryCount(summary, "acks"), 0) << summary;
    EXPECT_NE(summary.find("1280x720"), std::string::npos) << summary;
}
