// A host interface for driver tests: storage in a dictionary (kept across re-initialisation,
// as the audio server keeps it across restarts) and a record of every property-change notice.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mictest {

struct Notice {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    std::thread::id thread;
};

class TestHost {
public:
    TestHost();
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    AudioServerPlugInHostRef Ref() const { return &mInterface.base; }
    // Forgets the recorded notices.
    void Clear();
    std::vector<Notice> Notices();
    // Those for one object.
    std::vector<Notice> Notices(AudioObjectID object);
    // Waits until a notice of selector on object arrived; false after `limit`.
    bool WaitFor(AudioObjectID object, AudioObjectPropertySelector selector,
                 std::chrono::milliseconds limit, Notice* found = nullptr);
    // The stored value (retained for the caller) or null.
    CFPropertyListRef Stored(const char* key);
    void Store(const char* key, CFPropertyListRef value);

private:
    struct Interface {
        AudioServerPlugInHostInterface base;
        TestHost* self;
    };
    static TestHost& Of(AudioServerPlugInHostRef host);
    static OSStatus Changed(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                            const AudioObjectPropertyAddress* addresses);
    static OSStatus Copy(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* out);
    static OSStatus Write(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data);
    static OSStatus Delete(AudioServerPlugInHostRef host, CFStringRef key);

    Interface mInterface;
    std::mutex mMutex;
    std::condition_variable mArrived;
    std::vector<Notice> mNotices;
    CFMutableDictionaryRef mStorage;
};

// One host for the whole test program, never destroyed: late notices may reach it any time.
TestHost& SharedHost();

// Four-character code from a literal, for tables.
inline UInt32 Code(const char* c) {
    return (UInt32(uint8_t(c[0])) << 24) | (UInt32(uint8_t(c[1])) << 16) |
           (UInt32(uint8_t(c[2])) << 8) | UInt32(uint8_t(c[3]));
}
// "abcd" for a code, for messages.
std::string CodeText(UInt32 code);

}  // namespace mictest
