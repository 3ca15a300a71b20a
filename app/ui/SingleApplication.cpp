#include "SingleApplication.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include "InstanceChannel.h"
#include "MainWindow.h"
#include "common/ClockAndErrors.h"
#include "runtime/FileLock.h"

const char* const SingleApplication::kServerName = "0D1D2A0A-F0B4-4103-8829-665F4EDCEB2F";

namespace {
constexpr int kConnectWaitMs = 2000;
constexpr int kWriteWaitMs = 1000;
constexpr int kReadWaitMs = 1000;
constexpr char kQuitByte = 'q';
constexpr char kActivateByte = 'a';
// How long a later start keeps trying to reach the instance that holds the lock: it may still be
// starting (not listening yet) or ending (no longer listening, lock not yet released).
constexpr int kHandOverWaitMs = 5000;
constexpr int kRetryMs = 20;
}  // namespace

SingleApplication::SingleApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // Only the first argument counts, and only as an exact match.
    if (argc > 1 && argv[1]) {
        const QByteArray first(argv[1]);
        quitFlag = first == "--quit";
        trayFlag = first == "--tray";
    }
    // A closed window is only hidden; the application keeps serving the camera.
    setQuitOnLastWindowClosed(false);
}

SingleApplication::~SingleApplication() {
    if (server) server->close();
    server.reset();
    if (clientSocket) clientSocket->close();
    clientSocket.reset();
    mainWindow.reset();  // stops the camera tab's timers and its engine
}

bool SingleApplication::Initialize() {
    const QString path = InstanceChannelPath(kServerName);
    if (!path.isEmpty() && !BecomeTheInstance(path)) return false;
    if (quitFlag) return false;  // nothing runs that could be stopped
    if (!path.isEmpty()) Listen(path);
    connect(this, &QGuiApplication::applicationStateChanged, this,
            &SingleApplication::HandleApplicationStateChanged);
    disable_app_nap();
    mainWindow = std::make_unique<MainWindow>(nullptr);
    if (!trayFlag) mainWindow->show();
    return true;
}

// True when this process is the one instance; false once its request went to the instance that
// holds the lock, or when that instance does not answer in time (never a second instance then).
bool SingleApplication::BecomeTheInstance(const QString& path) {
    const std::string lockPath = QFile::encodeName(InstanceLockPath(path)).toStdString();
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        auto lock = std::make_unique<tovra::runtime::FileLock>(lockPath, 0);
        if (lock->locked()) {
            instanceLock = std::move(lock);
            return true;
        }
        if (HandOverToRunningInstance(path)) return false;
        // A lock file that cannot be had at all: run without the guarantee, as without a folder.
        if (!lock->contended()) return true;
        if (waited.elapsed() >= kHandOverWaitMs) return false;
        QThread::msleep(kRetryMs);
    }
}

bool SingleApplication::HandOverToRunningInstance(const QString& path) {
    clientSocket = std::make_unique<QLocalSocket>();
    clientSocket->connectToServer(path, QIODevice::ReadWrite);
    if (!clientSocket->waitForConnected(kConnectWaitMs)) return false;
    if (quitFlag || !trayFlag) {
        clientSocket->write(quitFlag ? &kQuitByte : &kActivateByte, 1);
        clientSocket->waitForBytesWritten(kWriteWaitMs);
    }
    clientSocket->close();
    return true;
}

void SingleApplication::Listen(const QString& path) {
    server = std::make_unique<QLocalServer>();
    // Only this user may connect; the folder around the socket is private as well.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // Only the lock holder gets here, so a socket left at the path belongs to an instance that
    // is gone.
    QLocalServer::removeServer(path);
    server->listen(path);  // without the channel the application still works
    connect(server.get(), &QLocalServer::newConnection, this, &SingleApplication::NewConnection);
}

void SingleApplication::NewConnection() {
    QLocalSocket* peer = server->nextPendingConnection();
    if (!peer) return;
    // The server owns the socket; once the peer is gone it need not stay around.
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    if (peer->bytesAvailable() == 0 && !peer->waitForReadyRead(kReadWaitMs)) return;
    const QByteArray request = peer->readAll();
    if (request.isEmpty()) return;
    if (request[0] == kQuitByte)
        QCoreApplication::quit();
    else if (request[0] == kActivateByte && mainWindow)
        mainWindow->showNormal();
}

void SingleApplication::HandleApplicationStateChanged(Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive) return;
    // The first activation comes with the start itself and must not undo "--tray".
    if (activated && mainWindow && mainWindow->isHidden()) mainWindow->setHidden(false);
    activated = true;
}
