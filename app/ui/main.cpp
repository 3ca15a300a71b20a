// TovraWebcam: finds the phone, decodes its video and audio and publishes them to the virtual
// camera and microphone through the shared segment.
#include <QDir>

#include "QuitOnSignal.h"
#include "SingleApplication.h"

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    {
        SingleApplication app(argc, argv);
        // The Android debug bridge is started by a relative path from the program's folder.
        QDir::setCurrent(QCoreApplication::applicationDirPath());
        if (app.Initialize()) {
            QuitOnSignal quitOnSignal;
            app.exec();
        }
    }
    return 0;
}
