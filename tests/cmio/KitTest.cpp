// The kit: the owner-aware state mutex, the Mach port thread, and the format list's handling of
// a program's format and rate choices.
#include <CMIO_DP_Device.h>
#include <CMIO_DP_PlugIn.h>
#include <CMIO_DP_Stream.h>
#include <CMIO_MachPortThread.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// A Locker on a mutex the thread already owns takes nothing, so its destructor releases nothing.
// An Unlocker gives up ownership for its scope and takes it back when the scope ends.
TEST(KitMutex, LockerReentersAndReleasesOnlyWhatItTook) {
    CMIO::Mutex mutex;
    {
        CMIO::Mutex::Locker outer(mutex);
        EXPECT_TRUE(mutex.IsOwnedByCurrentThread());
        { CMIO::Mutex::Locker inner(mutex); }
        EXPECT_TRUE(mutex.IsOwnedByCurrentThread());
        {
            // Without this release, the other thread's Locker would block on the mutex held here
            // and the join below would never return.
            CMIO::Mutex::Unlocker unlocker(mutex);
            EXPECT_FALSE(mutex.IsOwnedByCurrentThread());
            std::thread other([&] {
                CMIO::Mutex::Locker locker(mutex);
                EXPECT_TRUE(mutex.IsOwnedByCurrentThread());
            });
            // The other thread's Locker is gone before the Unlocker's scope ends, so this thread
            // can take the mutex back at the closing brace.
            other.join();
        }
        EXPECT_TRUE(mutex.IsOwnedByCurrentThread());
    }
    // Only the outer Locker had taken the mutex, and its release leaves the thread owning nothing.
    EXPECT_FALSE(mutex.IsOwnedByCurrentThread());
}

// Written on the port thread and read on the test thread. `count` and `id` are atomic. `thread` is
// a plain field, written before the sequentially consistent increment of `count`, so once the
// reader sees a nonzero count the thread id is visible to it.
struct Received {
    std::atomic<int> count{0};
    std::atomic<mach_msg_id_t> id{0};
    std::thread::id thread;
};

// The message arrives as a Mach header. The id and the thread are stored before the count is
// increased, so a nonzero count means the other fields are already set.
void OnMessage(CFMachPortRef, void* msg, CFIndex, void* info) {
    auto* received = static_cast<Received*>(info);
    received->thread = std::this_thread::get_id();
    received->id.store(static_cast<mach_msg_header_t*>(msg)->msgh_id);
    received->count.fetch_add(1);
}

// The test waits for the thread to leave kStarting, sends it one header-only message with id 3,
// and waits for the callback. It then checks that the callback ran exactly once, on a thread other
// than the test's, and that Stop ends in kStopped.
TEST(KitMachPortThread, DeliversMessagesOnItsThreadUntilStopped) {
    Received received;
    CMIO::MachPortThread thread;
    thread.Start(OnMessage, &received);
    // One deadline covers both busy-wait loops, so the test spends at most 10 s waiting in total.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (thread.GetState() == CMIO::MachPortThread::kStarting &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(thread.GetState(), CMIO::MachPortThread::kRunning);
    mach_msg_header_t header{};
    // MAKE_SEND builds a send right from the receive right that this process holds for the port.
    // The zero local part means no reply port.
    header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MAKE_SEND, 0);
    header.msgh_size = sizeof header;
    header.msgh_remote_port = thread.GetPort();
    header.msgh_id = 3;
    // This is send-only, with a 1000 ms send timeout. The receive size is 0 and there is no
    // receive port.
    ASSERT_EQ(mach_msg(&header, MACH_SEND_MSG | MACH_SEND_TIMEOUT, sizeof header, 0, MACH_PORT_NULL,
                       1000, MACH_PORT_NULL),
              MACH_MSG_SUCCESS);
    while (received.count.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(received.count.load(), 1);
    EXPECT_EQ(received.id.load(), 3);
    EXPECT_NE(received.thread, std::this_thread::get_id());
    thread.Stop();
    // Stop has returned, so the state must already read kStopped, with no wait needed.
    EXPECT_EQ(thread.GetState(), CMIO::MachPortThread::kStopped);
}

// Records what the format list passes to the hardware hooks. Setting `refuse` makes the format
// hook throw a permissions error. No buffer queue is supplied, because these tests never stream.
class RecordingStream : public CMIO::DP::Stream {
public:
    using CMIO::DP::Stream::Stream;
    CMSimpleQueueRef CopyBufferQueue(CMIODeviceStreamQueueAlteredProc, void*) override {
        return nullptr;
    }
    // Refusal is modelled by throwing, so the error code reaches the caller through the exception
    // path that `Set` catches.
    bool TellHardwareToSetFormatDescription(CMFormatDescriptionRef format) override {
        if (refuse) throw CMIO::Exception(kCMIODevicePermissionsError);
        told_format = format;
        return true;
    }
    bool TellHardwareToSetFrameRate(Float64 rate) override {
        told_rate = rate;
        return true;
    }
    bool refuse = false;
    CMFormatDescriptionRef told_format = nullptr;
    Float64 told_rate = 0;
};

// Builds a yuvs video description of the given size. The status is not checked, and the caller
// owns the returned reference. Two calls with the same size give distinct objects that compare
// CFEqual.
CMFormatDescriptionRef Format(int width, int height) {
    CMFormatDescriptionRef format = nullptr;
    CMVideoFormatDescriptionCreate(nullptr, kCMPixelFormat_422YpCbCr8_yuvs, width, height, nullptr,
                                   &format);
    return format;
}

class FormatListTest : public ::testing::Test {
protected:
    // The stream offers small_ at 30 fps only and large_ at 15 or 30 fps. It starts on small_ at
    // 30 fps. Frame-rate properties are enabled so that the rate selectors used below are served.
    void SetUp() override {
        plug_in_ = new CMIO::DP::PlugIn(kCMIOHardwarePlugInTypeID);
        plug_in_->Retain();
        device_ = std::make_unique<CMIO::DP::Device>(9001, *plug_in_);
        stream_ = std::make_unique<RecordingStream>(9002, *plug_in_, *device_,
                                                    kCMIODevicePropertyScopeInput, 1);
        auto& list = stream_->GetFormatList();
        list.SetFrameRatePropertiesEnabled(true);
        list.AddFormat(small_);
        list.AddFormat(large_);
        list.SetFrameRates(small_, {30.0});
        list.SetFrameRates(large_, {15.0, 30.0});
        list.SetCurrentFormat(small_, false);
        list.SetCurrentFrameRate(30.0, false);
    }
    // The stream goes first, then the device, then the plug-in, because each was constructed from
    // a reference to the next. The formats, created by member initialisers, are released last.
    void TearDown() override {
        stream_.reset();
        device_.reset();
        plug_in_->Release();
        CFRelease(small_);
        CFRelease(large_);
        CFRelease(other_);
    }
    // Writes one global-scope property with element 0 and no qualifier. A thrown CMIO::Exception
    // becomes its error code so that tests can compare statuses.
    OSStatus Set(CMIOObjectPropertySelector selector, const void* data, UInt32 size) {
        CMIOObjectPropertyAddress address{selector, kCMIOObjectPropertyScopeGlobal, 0};
        try {
            stream_->SetPropertyData(address, 0, nullptr, size, data);
            return noErr;
        } catch (const CMIO::Exception& failure) {
            return failure.GetError();
        }
    }

    // Member initialisers run before SetUp, so these descriptions exist when SetUp adds them to
    // the list.
    CMFormatDescriptionRef small_ = Format(640, 480);
    CMFormatDescriptionRef large_ = Format(1280, 720);
    CMFormatDescriptionRef other_ = Format(320, 240);
    CMIO::DP::PlugIn* plug_in_ = nullptr;
    std::unique_ptr<CMIO::DP::Device> device_;
    std::unique_ptr<RecordingStream> stream_;
};

// A distinct but equal description is accepted. The hardware is told the list's own object, which
// is CFEqual to large_, and the current format afterwards is pointer-equal to large_.
TEST_F(FormatListTest, AChosenFormatIsToldToTheHardwareThenBecomesCurrent) {
    CMFormatDescriptionRef equal_copy = Format(1280, 720);
    EXPECT_EQ(Set(kCMIOStreamPropertyFormatDescription, &equal_copy, sizeof equal_copy), noErr);
    EXPECT_TRUE(CFEqual(stream_->told_format, large_));
    EXPECT_EQ(stream_->GetFormatList().GetCurrentFormat(), large_);
    CFRelease(equal_copy);
}

// Three failures are checked. other_ is not in the list, so the format is unsupported. With
// `refuse` set, the hook's permissions error passes through unchanged and small_ stays current. A
// 4-byte size is shorter than a pointer, so the size is rejected.
TEST_F(FormatListTest, UnknownFormatsAndRefusalsLeaveTheCurrentFormat) {
    EXPECT_EQ(Set(kCMIOStreamPropertyFormatDescription, &other_, sizeof other_),
              kCMIODeviceUnsupportedFormatError);
    stream_->refuse = true;
    EXPECT_EQ(Set(kCMIOStreamPropertyFormatDescription, &large_, sizeof large_),
              kCMIODevicePermissionsError);
    EXPECT_EQ(stream_->GetFormatList().GetCurrentFormat(), small_);
    EXPECT_EQ(Set(kCMIOStreamPropertyFormatDescription, &large_, 4),
              kCMIOHardwareBadPropertySizeError);
}

// 15 fps is listed only for large_, so it is rejected while small_ is current. After large_ is
// selected the same rate is accepted, passed to the hardware, and becomes current.
TEST_F(FormatListTest, OnlyListedRatesOfTheCurrentFormatAreAccepted) {
    Float64 rate = 15.0;
    EXPECT_EQ(Set(kCMIOStreamPropertyFrameRate, &rate, sizeof rate),
              kCMIODeviceUnsupportedFormatError);
    EXPECT_EQ(Set(kCMIOStreamPropertyFormatDescription, &large_, sizeof large_), noErr);
    EXPECT_EQ(Set(kCMIOStreamPropertyFrameRate, &rate, sizeof rate), noErr);
    EXPECT_EQ(stream_->told_rate, 15.0);
    EXPECT_EQ(stream_->GetFormatList().GetCurrentFrameRate(), 15.0);
}

// A format given as the qualifier selects that format's rates. large_ has two, so 2 × 8 = 16 bytes
// are used and 15.0 comes first. A 3-byte qualifier is not a pointer size, so the call throws.
TEST_F(FormatListTest, FrameRatesFollowTheQualifyingFormat) {
    CMIOObjectPropertyAddress address{kCMIOStreamPropertyFrameRates, kCMIOObjectPropertyScopeGlobal,
                                      0};
    Float64 rates[4] = {};
    UInt32 used = 0;
    stream_->GetPropertyData(address, sizeof large_, &large_, sizeof rates, used, rates);
    EXPECT_EQ(used, 2 * sizeof(Float64));
    EXPECT_EQ(rates[0], 15.0);
    EXPECT_THROW(stream_->GetPropertyData(address, 3, &large_, sizeof rates, used, rates),
                 CMIO::Exception);
}

}  // namespace
