// The application object: makes sure one instance runs per user and passes a later start's
// request ("--quit", show the window, or nothing for "--tray") to it over a local socket. Which
// process is the instance is decided by a file lock taken before anything else, so that starts
// at the same moment cannot both run.
#pragma once

#include <QApplication>

#include <memory>

class QLocalServer;
class QLocalSocket;
class MainWindow;
namespace tovra::runtime {
class FileLock;
}

class SingleApplication : public QApplication {
    Q_OBJECT
public:
    // Name of the single-instance channel; the same in every build.
    static const char* const kServerName;

    SingleApplication(int& argc, char** argv);
    ~SingleApplication() override;

    // True when this process is the instance that runs and must enter the event loop.
    bool Initialize();

    MainWindow* Window() const { return mainWindow.get(); }

private slots:
    void NewConnection();
    void HandleApplicationStateChanged(Qt::ApplicationState state);

private:
    bool BecomeTheInstance(const QString& path);
    bool HandOverToRunningInstance(const QString& path);
    void Listen(const QString& path);

    // Held for the life of the process (declared first: let go of last, after the window and
    // its engine have detached from the segment).
    std::unique_ptr<tovra::runtime::FileLock> instanceLock;
    std::unique_ptr<QLocalSocket> clientSocket;
    std::unique_ptr<QLocalServer> server;
    bool quitFlag = false;
    bool trayFlag = false;
    bool activated = false;
    std::unique_ptr<MainWindow> mainWindow;
};
