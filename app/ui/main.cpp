// TovraWebcam: finds the phone, decodes its video and audio and publishes them to the virtual
// camera and microphone through the shared segment.
#include <QDir>

#include "QuitOnSignal.h"
#include "SingleApplication.h"
#include "app/link/ErrorLog.h"

int main(int argc, char** argv) {
    InstallErrorLog();
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    {
        SingleApplication app(argc, argv);
        // Installed before the engine starts; a signal during start-up ends the loop at once.
        QuitOnSignal quitOnSignal;
        // The Android debug bridge is started by a relative path from the program's folder.
        QDir::setCurrent(QCoreApplication::applicationDirPath());
        if (app.Initialize()) app.exec();
    }
    return 0;
}
