// TovraMic.so loaded as the audio server loads a plug-in: the factory by its name, the driver
// interface through QueryInterface, then Initialize with our host.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <string>

class LoadedDriver {
public:
    LoadedDriver() = default;
    ~LoadedDriver();  // gives back the interface reference (the library stays loaded)
    LoadedDriver(const LoadedDriver&) = delete;
    LoadedDriver& operator=(const LoadedDriver&) = delete;

    // False with a message in Error() when any step fails.
    bool Load(const std::string& path, AudioServerPlugInHostRef host);
    const std::string& Error() const { return mError; }

    AudioServerPlugInDriverRef Ref() const { return mDriver; }
    AudioServerPlugInDriverInterface& operator*() const { return **mDriver; }

    // Typed property calls on the loaded driver.
    OSStatus Get(AudioObjectID object, AudioObjectPropertySelector selector, void* data,
                 UInt32 size, UInt32* written = nullptr) const;
    OSStatus Set(AudioObjectID object, AudioObjectPropertySelector selector, const void* data,
                 UInt32 size) const;

    // The staged plug-in under TOVRA_ROOT (default "/").
    static std::string DefaultPath();

private:
    bool Fail(std::string message);

    void* mLibrary = nullptr;
    AudioServerPlugInDriverRef mDriver = nullptr;
    std::string mError;
};
