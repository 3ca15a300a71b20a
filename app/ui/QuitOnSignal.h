// Turns SIGINT and SIGTERM into a normal end of the event loop, so that the engine stops, the
// segment is detached and the error log collected as with "--quit".
#pragma once

#include <QObject>

class QSocketNotifier;

class QuitOnSignal : public QObject {
    Q_OBJECT
public:
    explicit QuitOnSignal(QObject* parent = nullptr);
    ~QuitOnSignal() override;

private:
    static void Handler(int signal);
    void Drain();

    QSocketNotifier* notifier = nullptr;
};
