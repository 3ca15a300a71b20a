// The host interface the audio host hands to the plug-in: its storage is a property-list file
// (a dictionary of keys and values) that survives restarts; property-change notices are logged
// when asked to.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <mutex>
#include <string>

class StorageHost {
public:
    // Reads the storage file if there is one.
    StorageHost(std::string path, bool verbose);
    ~StorageHost();
    StorageHost(const StorageHost&) = delete;
    StorageHost& operator=(const StorageHost&) = delete;

    AudioServerPlugInHostRef Ref() const { return &mInterface.base; }

    // $XDG_CONFIG_HOME/tovra/audio-host-storage.plist (else under $HOME/.config).
    static std::string DefaultPath();

private:
    struct Interface {
        AudioServerPlugInHostInterface base;
        StorageHost* self;
    };
    static StorageHost& Of(AudioServerPlugInHostRef host);
    static OSStatus Changed(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                            const AudioObjectPropertyAddress* addresses);
    static OSStatus Copy(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* out);
    static OSStatus Write(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data);
    static OSStatus Delete(AudioServerPlugInHostRef host, CFStringRef key);
    static OSStatus RequestChange(AudioServerPlugInHostRef host, AudioObjectID device,
                                  UInt64 action, void* info);

    void Load();
    bool Save();  // caller holds mMutex

    Interface mInterface;
    std::string mPath;
    bool mVerbose;
    std::mutex mMutex;
    CFMutableDictionaryRef mStorage;
};
