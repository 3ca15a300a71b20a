/*
 * Run sends the greeting and starts the video thread, plus the audio thread when audio is enabled.
 * It then reads messages on the calling thread until the application closes, a read fails, stop is
 * set or closeAfter passes. Size requests pass from the reading thread to the video thread through
 * pendingSize_ under mutex_, with wake_ as the signal. The same condition variable, waited on with
 * stop tokens, lets both stream threads sleep between frames yet end promptly when StopStreams
 * asks. Frames are recorded in roundTrips_ so acks arriving on the reading thread can be matched.
 * Streams are joined before the connection is shut down, both in Run and in the destructor.
 */
#include "Session.h"

#include <array>
#include <string>
#include <vector>

#include <bytes/ByteReader.h>

#include "FrameStamp.h"
#include "H264Encoder.h"
#include "Log.h"
#include "OpusEncoder.h"
#include "TestPattern.h"
#include "ToneSource.h"
#include "protocol/wire/Messages.h"

namespace phonesim {
namespace {

using Clock = std::chrono::steady_clock;

// Upper bound on each Receive wait, so stop and the close-after time are rechecked at least this
// often.
constexpr int kReadWaitMs = 100;
// Audio packets are scheduled this far apart.
constexpr auto kAudioPeriod = std::chrono::milliseconds(20);
// Falling further behind than this restarts the schedule instead of sending a burst.
constexpr auto kMaxLag = std::chrono::milliseconds(200);

std::chrono::duration<double> Seconds(double s) {
    return std::chrono::duration<double>(s);
}

}  // namespace

Session::Session(UniqueFd socket, const Options& options, Stats& stats, CameraControls& controls,
                 const SimClock& clock)
    : options_(options),
      stats_(stats),
      controls_(controls),
      clock_(clock),
      connection_(std::move(socket)) {
    // A phone that does not follow requests streams its first size without being asked.
    if (options_.ignoreSizeRequests) {
        // Without configured sizes, 640x480 is used so that the video thread still gets a size and
        // starts.
        const wire::CamInfoEntry first =
            options_.sizes.empty() ? wire::CamInfoEntry{640, 480, 0} : options_.sizes.front();
        pendingSize_ = std::make_pair(int(first.width), int(first.height));
    }
}

Session::~Session() {
    StopStreams();
    connection_.Shutdown();
}

void Session::Run(const std::atomic<bool>& stop) {
    ++stats_.connections;
    SendGreeting();
    StartStreams();
    // closeAfter is measured from after the greeting and the stream start, and a value of zero or
    // less disables it.
    const auto started = Clock::now();
    bool closeByUs = false;
    while (!stop.load()) {
        if (options_.closeAfter > 0 && Clock::now() - started >= Seconds(options_.closeAfter)) {
            closeByUs = true;
            break;
        }
        std::span<const uint8_t> message;
        const Connection::ReadResult r = connection_.Receive(kReadWaitMs, message);
        // Any other result falls through, and the loop rechecks its exit conditions.
        if (r == Connection::ReadResult::kMessage) {
            Handle(message);
        } else if (r == Connection::ReadResult::kClosed) {
            if (options_.verbose) Log("connection closed by the application");
            break;
        } else if (r == Connection::ReadResult::kError) {
            Log("connection ended: read error or oversized message");
            break;
        }
    }
    // Streams are joined before the close message, so no frame or audio packet follows it.
    StopStreams();
    // Only when the session itself ended the connection is the application told; after a peer
    // close or a read error nothing is sent.
    if (closeByUs) SendMessage(wire::MakeHeaderOnly(wire::kCloseConnection));
    connection_.Shutdown();
}

bool Session::SendMessage(std::span<const uint8_t> message) {
    return connection_.Send(message);
}

void Session::SendGreeting() {
    SendMessage(wire::MakeCamInfo(options_.sizes));
    // The Stats snapshot of the button states is taken before each state is reported. A report
    // counts only when its send succeeds.
    stats_.SetButtons(controls_.Report(), controls_.FrontCamera());
    for (const auto& [button, value] : controls_.Report())
        if (SendMessage(wire::MakeCamButton(button, value))) ++stats_.buttonReports;
    if (options_.hmdQuery && SendMessage(wire::MakeHeaderOnly(wire::kHmdQuery)))
        ++stats_.hmdQueries;
}

void Session::StartStreams() {
    // The threads capture this; StopStreams joins them before the members they use are destroyed.
    video_ = std::jthread([this](std::stop_token st) { VideoLoop(st); });
    if (options_.audio) audio_ = std::jthread([this](std::stop_token st) { AudioLoop(st); });
}

void Session::StopStreams() {
    // Each thread is asked to stop and then joined. A thread never started, as with audio
    // disabled, or one already joined is skipped, so the destructor can safely repeat this after
    // Run.
    for (std::jthread* t : {&video_, &audio_}) {
        if (!t->joinable()) continue;
        t->request_stop();
        t->join();
    }
}

void Session::Handle(std::span<const uint8_t> message) {
    // Unknown message types are counted as ignored, not treated as errors.
    switch (wire::ParseHeader(message).Type()) {
        case wire::kVideoAck:
            OnVideoAck(message);
            break;
        case wire::kVideoSize:
            OnVideoSize(message);
            break;
        case wire::kCamButtonType:
            OnCamButton(message);
            break;
        case wire::kHmdStart:
            ++stats_.hmdStarts;
            break;
        default:
            ++stats_.messagesIgnored;
            break;
    }
}

void Session::OnVideoSize(std::span<const uint8_t> message) {
    wire::VideoSizeMsg m;
    // A message shorter than VideoSizeMsg is counted as ignored rather than read partially.
    if (bytes::ByteReader(message).ReadPrefix(m) < sizeof m) {
        ++stats_.messagesIgnored;
        return;
    }
    stats_.AddSizeRequest(m.width, m.height);
    if (options_.verbose) Log("video size %dx%d requested", m.width, m.height);
    // An ignored request is still counted and logged, so the summary shows what the application
    // asked for.
    if (options_.ignoreSizeRequests) return;
    {
        std::lock_guard lock(mutex_);
        // Only the latest request is kept; a newer one replaces one the video thread has not yet
        // taken.
        pendingSize_ = std::make_pair(m.width, m.height);
    }
    wake_.notify_all();
}

void Session::OnVideoAck(std::span<const uint8_t> message) {
    const std::optional<float> time = wire::ParseFrameTime(message);
    if (!time) {
        ++stats_.messagesIgnored;
        return;
    }
    ++stats_.acks;
    // acks counts every parsed ack. acksMatched counts only those whose time is still in the
    // tracker, so duplicate acks or acks for forgotten frames raise acks alone.
    if (const std::optional<double> ms = roundTrips_.Acked(*time, Clock::now())) {
        ++stats_.acksMatched;
        stats_.AddRoundTrip(*ms);
    }
}

void Session::OnCamButton(std::span<const uint8_t> message) {
    if (message.size() < sizeof(wire::CamButtonMsg)) {
        ++stats_.messagesIgnored;
        return;
    }
    const wire::CamButtonMsg m = wire::ParseCamButton(message);
    ++stats_.buttonsReceived;
    const std::optional<int32_t> state = controls_.Press(m.button, m.value);
    // A press that yields no state sends nothing back and leaves the Stats snapshot unchanged.
    if (!state) return;
    if (options_.verbose) Log("button %d -> state %d", m.button, *state);
    if (SendMessage(wire::MakeCamButton(m.button, *state))) ++stats_.buttonReports;
    stats_.SetButtons(controls_.Report(), controls_.FrontCamera());
}

bool Session::WaitUntil(std::stop_token& stop, Clock::time_point when) {
    std::unique_lock lock(mutex_);
    // The predicate is always false, so this returns only at the deadline or on stop. A notify
    // from OnVideoSize wakes it, but it goes back to waiting, so a new size takes effect only
    // after the current frame's wait.
    wake_.wait_until(lock, stop, when, [] { return false; });
    return !stop.stop_requested();
}

std::optional<std::pair<int, int>> Session::WaitForSize(std::stop_token& stop, bool block) {
    std::unique_lock lock(mutex_);
    // With block set, as when no encoder is open yet, this sleeps until a size arrives or stop is
    // requested; otherwise it only takes what is pending. exchange clears the slot, so each
    // request reopens the encoder once.
    if (block) wake_.wait(lock, stop, [this] { return pendingSize_.has_value(); });
    return std::exchange(pendingSize_, std::nullopt);
}

std::unique_ptr<H264Encoder> Session::OpenEncoder(std::pair<int, int> size) {
    std::string error;
    const H264Encoder::Settings settings{size.first, size.second, options_.fps,
                                         options_.keyInterval, options_.verbose};
    std::unique_ptr<H264Encoder> encoder = H264Encoder::Open(settings, error);
    // On failure the caller keeps a null encoder and blocks again for the next size request.
    if (!encoder) {
        Log("%s", error.c_str());
        ++stats_.encoderErrors;
    }
    return encoder;
}

void Session::SendFrame(H264Encoder& encoder, TestPattern& pattern, uint32_t frameNumber) {
    // The picture is "captured" now; drawing and encoding count as the encoder's time.
    const auto captured = Clock::now();
    // This simulator-clock time is the key the application's ack echoes back.
    const float time = static_cast<float>(clock_.Seconds());
    const uint32_t stamp = options_.stampClock ? framestamp::MonotonicMs() : frameNumber;
    pattern.Draw(encoder.Picture(), frameNumber, controls_.FrontCamera(), stamp);
    const bool encoded = encoder.Encode(unit_);
    // The measured time includes drawing the pattern as well as encoding.
    stats_.AddEncodeTime(
        std::chrono::duration<double, std::milli>(Clock::now() - captured).count());
    // An empty unit, or one too large to fit in one message after the frame header, is dropped and
    // counted as an encoder error.
    if (!encoded || unit_.empty() ||
        unit_.size() > wire::kMaxMessageLength - sizeof(wire::VideoFrameMsg)) {
        ++stats_.encoderErrors;
        return;
    }
    // The send is recorded before sending, so an ack that comes back at once still finds it.
    roundTrips_.Sent(time, Clock::now());
    if (!SendMessage(wire::MakeVideoFrame(time, unit_))) return;
    ++stats_.framesSent;
    stats_.videoBytes += unit_.size();
    if (encoder.LastWasKey()) ++stats_.keyFrames;
}

void Session::VideoLoop(std::stop_token stop) {
    // At 30 fps the period is about 33.3 ms, converted to the clock's tick.
    const auto period = std::chrono::duration_cast<Clock::duration>(Seconds(1.0 / options_.fps));
    std::unique_ptr<H264Encoder> encoder;
    TestPattern pattern;
    uint32_t frameNumber = 0;
    auto next = Clock::now();
    while (!stop.stop_requested()) {
        // This blocks only while no encoder is open; afterwards it just polls, so a new size
        // reopens the encoder between frames.
        if (auto size = WaitForSize(stop, encoder == nullptr)) {
            encoder = OpenEncoder(*size);
            // The schedule restarts, so the first frame at the new size goes out at once.
            next = Clock::now();
        }
        // This is reached when stop ended the blocking wait or the encoder failed to open; the
        // next pass blocks again.
        if (!encoder) continue;
        if (!WaitUntil(stop, next)) break;
        SendFrame(*encoder, pattern, frameNumber++);
        next += period;
        // For example, at 30 fps a frame finishing 250 ms late resets next to now instead of
        // sending about seven frames back to back.
        if (Clock::now() - next > kMaxLag) next = Clock::now();
    }
}

void Session::AudioLoop(std::stop_token stop) {
    std::string error;
    std::unique_ptr<OpusEncoder> encoder = OpusEncoder::Open(error);
    if (!encoder) {
        Log("%s", error.c_str());
        return;
    }
    ToneSource tone(options_.toneHz, OpusEncoder::kSampleRate);
    std::array<int16_t, OpusEncoder::kFrameSamples> pcm{};
    std::vector<uint8_t> packet;
    auto next = Clock::now();
    // This returns false once stop is requested. The first packet goes out immediately.
    while (WaitUntil(stop, next)) {
        tone.Fill(pcm);
        // A failed encode or send drops only that packet; the schedule still advances.
        if (encoder->Encode(pcm, packet) && SendMessage(wire::MakeAudioFrame(packet)))
            ++stats_.audioPackets;
        next += kAudioPeriod;
        if (Clock::now() - next > kMaxLag) next = Clock::now();
    }
}

}  // namespace phonesim
