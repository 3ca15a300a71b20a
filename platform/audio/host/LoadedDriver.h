// An Audio Server plug-in loaded as the audio server loads one: the factory by its name, the
// driver interface through QueryInterface, then Initialize with the host.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <string>

class LoadedDriver {
public:
    LoadedDriver() = default;
    ~LoadedDriver();  // gives back the interface reference (the library stays loaded)
    LoadedDriver(const LoadedDriver&) = delete;
    LoadedDriver& operator=(const LoadedDriver&) = delete;

    // False with a message in Error() when any step fails. The factory of NAME.so is
    // NAME_Create, as every HAL plug-in bundle of this platform names it.
    bool Load(const std::string& path, AudioServerPlugInHostRef host);
    const std::string& Error() const { return mError; }

    AudioServerPlugInDriverRef Ref() const { return mDriver; }
    AudioServerPlugInDriverInterface& operator*() const { return **mDriver; }

    // Typed property calls on the loaded driver.
    OSStatus Get(AudioObjectID object, AudioObjectPropertySelector selector, void* data,
                 UInt32 size, UInt32* written = nullptr) const;
    OSStatus Set(AudioObjectID object, AudioObjectPropertySelector selector, const void* data,
                 UInt32 size) const;

    // One input cycle of FRAMES frames as the audio server's IO thread runs it (begin, read,
    // end) into BUFFER, which holds FRAMES × the stream's channels samples.
    struct Input {
        AudioObjectID device;
        AudioObjectID stream;
        UInt32 client;
    };
    OSStatus ReadInput(const Input& input, UInt64 cycle, Float64 sampleTime, UInt32 frames,
                       float* buffer) const;

    // The code of the plug-in bundle NAME.driver in the system's HAL plug-in folder, under
    // TOVRA_ROOT (default "/").
    static std::string PlugInPath(const std::string& name);

private:
    bool Fail(std::string message);

    void* mLibrary = nullptr;
    AudioServerPlugInDriverRef mDriver = nullptr;
    std::string mError;
};
