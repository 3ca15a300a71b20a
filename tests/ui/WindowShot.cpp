// Test tool: runs the main window (real engine) until a phone is connected and its preview
// shows, then saves the window's picture.
//   tovra-ui-shot --screenshot FILE.png [--seconds N]
// Exit 0 when the connected window was saved, 1 when no phone connected in time (the window is
// saved as it is), 2 for a bad command line.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPixmap>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/ui/CameraTab.h"
#include "app/ui/MainWindow.h"

namespace {

bool Connected(MainWindow& window) {
    CCameraTab* tab = window.CameraTab(0);
    auto* preview = tab->findChild<QLabel*>("previewLabel");
    return tab->currentIndex() == 1 && preview && !preview->pixmap(Qt::ReturnByValue).isNull();
}

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    double seconds = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--screenshot") == 0)
            out = argv[i + 1];
        else if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atof(argv[i + 1]);
    }
    if (out.empty()) {
        std::fprintf(stderr, "usage: %s --screenshot FILE.png [--seconds N]\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    MainWindow window;
    window.show();

    QElapsedTimer clock;
    clock.start();
    bool connected = false;
    while (clock.elapsed() < qint64(seconds * 1000) && !connected) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
        connected = Connected(window);
    }
    // Let a few more preview frames and the phone's control reports arrive.
    QElapsedTimer settle;
    settle.start();
    while (connected && settle.elapsed() < 1500) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
    const bool saved = window.grab().save(QString::fromStdString(out), "PNG");
    std::printf("%s %s\n", connected ? "connected" : "not connected",
                saved ? "saved" : "not saved");
    return saved && connected ? 0 : 1;
}
