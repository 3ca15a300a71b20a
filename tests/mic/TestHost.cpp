/*
 * Implements the fake host: a C callback table whose last field points back to its TestHost, so
 * each static callback recovers the object from the host reference. Changed records one notice per
 * address and wakes waiters, while Copy, Write and Delete act on a CoreFoundation dictionary.
 * Every access to the notices and the dictionary goes through one mutex, and Stored and Store give
 * tests the same dictionary.
 */
#include "TestHost.h"

#include <string>

namespace mictest {

// base is Interface's first member, so the pointer that Ref hands out is also the address of the
// whole Interface, which Of depends on.
TestHost::TestHost()
    : mInterface{{Changed, Copy, Write, Delete, nullptr}, this},
      mStorage(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                         &kCFTypeDictionaryValueCallBacks)) {}

TestHost::~TestHost() {
    CFRelease(mStorage);
}

// Valid only for references obtained from Ref.
TestHost& TestHost::Of(AudioServerPlugInHostRef host) {
    return *reinterpret_cast<const Interface*>(host)->self;
}

void TestHost::Clear() {
    std::lock_guard lock(mMutex);
    mNotices.clear();
}

std::vector<Notice> TestHost::Notices() {
    std::lock_guard lock(mMutex);
    return mNotices;
}

bool TestHost::WaitFor(AudioObjectID object, AudioObjectPropertySelector selector,
                       std::chrono::milliseconds limit, Notice* found) {
    std::unique_lock lock(mMutex);
    // The predicate is checked before the first wait, so a notice recorded before the call also
    // counts; call Clear first to wait only for new notices.
    return mArrived.wait_for(lock, limit, [&] {
        for (const Notice& n : mNotices)
            if (n.object == object && n.selector == selector) {
                if (found) *found = n;
                return true;
            }
        return false;
    });
}

std::vector<Notice> TestHost::Notices(AudioObjectID object) {
    // Notices() takes the lock itself, so the filtering here runs without it; holding the
    // non-recursive mutex here would deadlock.
    std::vector<Notice> all = Notices(), mine;
    for (const Notice& n : all)
        if (n.object == object) mine.push_back(n);
    return mine;
}

TestHost& SharedHost() {
    // Allocated and never freed, so it is never destroyed while notices may still arrive.
    static TestHost* host = new TestHost;
    return *host;
}

CFPropertyListRef TestHost::Stored(const char* key) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    std::lock_guard lock(mMutex);
    CFTypeRef v = CFDictionaryGetValue(mStorage, k);
    CFRelease(k);
    // Retained for the caller, who must release it.
    return v ? CFRetain(v) : nullptr;
}

void TestHost::Store(const char* key, CFPropertyListRef value) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    std::lock_guard lock(mMutex);
    CFDictionarySetValue(mStorage, k, value);
    CFRelease(k);
}

OSStatus TestHost::Changed(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                           const AudioObjectPropertyAddress* addresses) {
    TestHost& self = Of(host);
    {
        std::lock_guard lock(self.mMutex);
        for (UInt32 i = 0; i < count; ++i)
            self.mNotices.push_back({object, addresses[i].mSelector, std::this_thread::get_id()});
    }
    // Notified after the lock is released, so woken waiters can take it at once.
    self.mArrived.notify_all();
    return 0;
}

OSStatus TestHost::Copy(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* out) {
    TestHost& self = Of(host);
    std::lock_guard lock(self.mMutex);
    CFTypeRef v = CFDictionaryGetValue(self.mStorage, key);
    *out = v ? CFRetain(v) : nullptr;
    return 0;
}

OSStatus TestHost::Write(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data) {
    TestHost& self = Of(host);
    std::lock_guard lock(self.mMutex);
    CFDictionarySetValue(self.mStorage, key, data);
    return 0;
}

OSStatus TestHost::Delete(AudioServerPlugInHostRef host, CFStringRef key) {
    TestHost& self = Of(host);
    std::lock_guard lock(self.mMutex);
    CFDictionaryRemoveValue(self.mStorage, key);
    return 0;
}

std::string CodeText(UInt32 code) {
    // The most significant byte comes first, matching Code; for example Code("abcd") gives 'abcd'
    // with its quotes.
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i)
        s[i] = char((code >> (24 - 8 * i)) & 0xFF);
    return "'" + s + "'";
}

}  // namespace mictest
