// The application object in this process: the requests it accepts on its channel and the rule
// that the first activation never shows a window kept hidden by "--tray".
#include <gtest/gtest.h>

#include <QLocalSocket>
#include <QTimer>

#include "TestEnv.h"
#include "app/ui/MainWindow.h"
#include "app/ui/SingleApplication.h"

using namespace std::chrono_literals;
using uitest::WaitUntil;

namespace {

void Send(const QByteArray& bytes) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(uitest::PrivateRuntime() + "/tovra/" +
                                                  SingleApplication::kServerName));
    ASSERT_TRUE(socket.waitForConnected(2000));
    if (!bytes.isEmpty()) {
        socket.write(bytes);
        socket.waitForBytesWritten(1000);
    }
    socket.disconnectFromServer();
}

}  // namespace

TEST(SingleApplication, TrayStartActivationAndRequests) {
    uitest::PrivateHome();
    uitest::UseFreshSegment("single");
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int argc = 3;
    char name[] = "TovraWebcam", tray[] = "--tray", extra[] = "--quit";
    char* argv[] = {name, tray, extra, nullptr};  // the second argument is ignored
    SingleApplication app(argc, argv);
    ASSERT_TRUE(app.Initialize());
    MainWindow* window = app.Window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isHidden());

    // The activation that comes with the start leaves the window hidden; a later one shows it.
    emit app.applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(window->isHidden());
    emit app.applicationStateChanged(Qt::ApplicationInactive);
    emit app.applicationStateChanged(Qt::ApplicationActive);
    EXPECT_FALSE(window->isHidden());
    uitest::Pump(500ms);  // the platform's own activation of the shown window
    window->close();
    EXPECT_TRUE(window->isHidden());

    // Unknown bytes and empty connections change nothing; "a" shows the window.
    Send("x");
    Send("");
    uitest::Pump(1500ms);
    EXPECT_TRUE(window->isHidden());
    Send("ab");
    EXPECT_TRUE(WaitUntil([&] { return !window->isHidden(); }, 3s));

    // "q" ends the event loop.
    QTimer::singleShot(0, [] { Send("q"); });
    QTimer failsafe;
    failsafe.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&failsafe, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    failsafe.start(10000);
    EXPECT_EQ(app.exec(), 0);
    EXPECT_FALSE(timedOut);
}
