/*
 * Loads a plug-in shared library, finds its factory symbol and has the factory make an audio
 * server plug-in object. It then queries that object for the driver interface and initializes it
 * with the host table. Each failing step goes through Fail, which stores the message for Error()
 * and returns false. Get, Set and ReadInput dereference mDriver unconditionally, so they need a
 * successful Load first. The destructor only releases the interface, and the dlopen handle is
 * never closed.
 */
#include "LoadedDriver.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

namespace {

using Factory = void* (*)(CFAllocatorRef, CFUUIDRef);

// A constant UUID from CFUUIDGetConstantUUIDWithBytes is not released by the caller, so this can
// be called per load without leaking.
CFUUIDRef PlugInType() {
    const CFUUIDBytes& b = kAudioServerPlugInTypeUUIDBytes;
    return CFUUIDGetConstantUUIDWithBytes(nullptr, b.byte0, b.byte1, b.byte2, b.byte3, b.byte4,
                                          b.byte5, b.byte6, b.byte7, b.byte8, b.byte9, b.byte10,
                                          b.byte11, b.byte12, b.byte13, b.byte14, b.byte15);
}

// Every property call made here uses the global scope and the main element, so only the selector
// varies.
AudioObjectPropertyAddress Global(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

}  // namespace

LoadedDriver::~LoadedDriver() {
    // A plug-in may still run late work on its queues: its code stays mapped until we exit.
    if (mDriver) (*mDriver)->Release(mDriver);
}

bool LoadedDriver::Fail(std::string message) {
    mError = std::move(message);
    return false;
}

// The trailing-slash trim avoids a double slash. With TOVRA_ROOT unset, empty or "/", base becomes
// "" and the path starts at "/Library". With "/opt/x/" and name "Mic", the result is
// "/opt/x/Library/Audio/Plug-Ins/HAL/Mic.driver/Contents/MacOS/Mic.so".
std::string LoadedDriver::PlugInPath(const std::string& name) {
    const char* root = std::getenv("TOVRA_ROOT");
    std::string base = root && *root ? root : "";
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + "/Library/Audio/Plug-Ins/HAL/" + name + ".driver/Contents/MacOS/" + name + ".so";
}

bool LoadedDriver::Load(const std::string& path, AudioServerPlugInHostRef host) {
    // RTLD_NOW resolves every symbol now, so a missing one fails here with dlerror's text rather
    // than at a later call. RTLD_LOCAL keeps the plug-in's symbols out of global lookup.
    mLibrary = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!mLibrary) return Fail(std::string("cannot load the plug-in: ") + dlerror());
    // stem drops the directories and the last extension: ".../Mic.so" becomes "Mic", so the symbol
    // looked up is "Mic_Create".
    const std::string symbol = std::filesystem::path(path).stem().string() + "_Create";
    auto factory = reinterpret_cast<Factory>(dlsym(mLibrary, symbol.c_str()));
    if (!factory) return Fail("the plug-in has no factory " + symbol);
    void* made = factory(kCFAllocatorDefault, PlugInType());
    if (!made) return Fail("the factory refused (is the plug-in's application installed?)");
    auto unknown = static_cast<AudioServerPlugInDriverRef>(made);
    LPVOID driver = nullptr;
    // A QueryInterface that returns S_OK with a null pointer is treated as a failure too. On
    // either failure mDriver stays null, so the destructor does nothing.
    if ((*unknown)->QueryInterface(unknown, kAudioServerPlugInDriverInterfaceUUIDBytes, &driver) !=
            S_OK ||
        !driver)
        return Fail("the plug-in has no driver interface");
    mDriver = static_cast<AudioServerPlugInDriverRef>(driver);
    // mDriver is already set when Initialize fails, so the destructor still releases the
    // reference.
    if (const OSStatus s = (*mDriver)->Initialize(mDriver, host))
        return Fail("Initialize failed: " + std::to_string(s));
    return true;
}

OSStatus LoadedDriver::Get(AudioObjectID object, AudioObjectPropertySelector selector, void* data,
                           UInt32 size, UInt32* written) const {
    const AudioObjectPropertyAddress a = Global(selector);
    // got starts at zero so that *written reads 0 if the driver does not set it.
    UInt32 got = 0;
    // Client pid 0 and no qualifier are passed, and size is the capacity of data.
    const OSStatus s =
        (*mDriver)->GetPropertyData(mDriver, object, 0, &a, 0, nullptr, size, &got, data);
    if (written) *written = got;
    return s;
}

OSStatus LoadedDriver::Set(AudioObjectID object, AudioObjectPropertySelector selector,
                           const void* data, UInt32 size) const {
    const AudioObjectPropertyAddress a = Global(selector);
    return (*mDriver)->SetPropertyData(mDriver, object, 0, &a, 0, nullptr, size, data);
}

OSStatus LoadedDriver::ReadInput(const Input& input, UInt64 cycle, Float64 sampleTime,
                                 UInt32 frames, float* buffer) const {
    AudioServerPlugInDriverInterface& d = **mDriver;
    const UInt32 read = kAudioServerPlugInIOOperationReadInput;
    // Value-initialization leaves every other counter and time stamp zero. Only the cycle counter,
    // frame size and input sample time carry values.
    AudioServerPlugInIOCycleInfo info{};
    info.mIOCycleCounter = cycle;
    info.mNominalIOBufferFrameSize = frames;
    info.mInputTime.mSampleTime = sampleTime;
    // Begin, Do and End run in that order with the same info. The statuses of Begin and End are
    // ignored, and only DoIOOperation's status is returned.
    d.BeginIOOperation(mDriver, input.device, input.client, read, frames, &info);
    const OSStatus s = d.DoIOOperation(mDriver, input.device, input.stream, input.client, read,
                                       frames, &info, buffer, nullptr);
    d.EndIOOperation(mDriver, input.device, input.client, read, frames, &info);
    return s;
}
