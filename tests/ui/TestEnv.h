// Shared by the application shell tests: private folders and segment names, the Qt application
// object, waiting with the event loop running, and a read-only look into a segment.
#pragma once

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QIcon>
#include <QString>

#include <chrono>
#include <functional>
#include <string>

#include "shared/CamSharedMem.h"

namespace uitest {

// Makes a fresh folder under the system temp folder and returns its path.
std::string MakeTempDir(const char* label);

// Points XDG_CONFIG_HOME and XDG_RUNTIME_DIR at private folders of this process (once; the Qt
// settings paths are fixed at their first use) and returns the config folder.
const std::string& PrivateHome();
const std::string& PrivateRuntime();

// A segment name no other test process uses; also exported as TOVRA_SEGMENT.
std::string UseFreshSegment(const char* label);

// The offscreen application object of this test process.
void EnsureApp();

// Runs the event loop until pred() holds or the time is up; returns pred().
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
// Runs the event loop for the given time.
void Pump(std::chrono::milliseconds time);
// Polls pred() without an event loop (for tests that only watch other processes).
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// A counter from the phone simulator's one-line JSON summary; -1 when absent.
long SummaryCount(const std::string& output, const std::string& key);

// Read-only mapping of a segment that does not count itself in, so the application's detach
// behaves as without the observer.
class SegmentPeek {
public:
    explicit SegmentPeek(const std::string& name) : name_(name) {}
    ~SegmentPeek();
    SegmentPeek(const SegmentPeek&) = delete;
    SegmentPeek& operator=(const SegmentPeek&) = delete;

    // Maps the segment if it exists; false otherwise.
    bool Open();
    const CamSharedMem::Segment* operator->() const { return seg_; }
    bool Exists() const;
    // Leaves an error text in `moduleError` as a reader process would (a short writable mapping).
    bool LeaveModuleError(const char* text) const;
    // Changes the segment through a short writable mapping, as another process could.
    bool Scribble(const std::function<void(CamSharedMem::Segment&)>& change) const;

private:
    std::string name_;
    const CamSharedMem::Segment* seg_ = nullptr;
};

// True inside a network namespace of our own (never touch the machine's own interfaces).
bool InPrivateNetworkNamespace();
// Discovery listens only on LAN-like interfaces: adds a veth pair (up, with an address) in the
// private namespace so that it starts, and loopback announcements reach it.
bool AddListeningInterface();

// A named child widget (or timer) of the form; a test failure when it is missing.
template <typename T>
T* Find(QObject* parent, const char* name) {
    T* found = parent->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// True when the button shows the image of the resource `path`.
inline bool ShowsIcon(const QAbstractButton* button, const char* path) {
    return button->icon().pixmap(20, 20).toImage() == QIcon(path).pixmap(20, 20).toImage();
}

// The path of a staged program or tool from the test environment.
std::string StagedApp();
std::string ToolPath(const char* name);

}  // namespace uitest
