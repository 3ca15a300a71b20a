// Every failure a program reports as "tag:number", named, with what it means. The numbers are
// what users quote from the error log and support relies on: never renumber one. The user's list
// of the same codes, with what to do about each, is docs/error-codes.md; keep the two together.
#pragma once

struct ErrorCode {
    const char* tag;
    int number;
};

namespace errc {

// "so": the phone connection's transport.
inline constexpr ErrorCode kSocketOptions{"so", 92};    // TCP_NODELAY or O_NONBLOCK not set
inline constexpr ErrorCode kMessageTooLong{"so", 197};  // a phone message over 2,000,000 bytes
inline constexpr ErrorCode kReadWaitFailed{"so", 215};  // select failed while reading
inline constexpr ErrorCode kSentNothing{"so", 158};     // send returned 0; retried
inline constexpr ErrorCode kSendTimedOut{"so", 144};    // the socket stayed unwritable for 4 s
inline constexpr ErrorCode kSendFailed{"so", 153};      // send failed with an unexpected error

// "cl": the peer manager.
inline constexpr ErrorCode kUnknownMessage{"cl", 133};  // a message type the phone may not send

// "mc": discovery and the application's side of the shared segment.
inline constexpr ErrorCode kBindIpv4{"mc", 111};               // discovery port 4698 busy (IPv4)
inline constexpr ErrorCode kBindIpv6{"mc", 172};               // discovery port 4698 busy (IPv6)
inline constexpr int kUnknownInterfaceNumber = 313;            // tag is "unk <interface name>"
inline constexpr ErrorCode kAdbNotStarted{"mc", 475};          // the Android debug bridge failed
inline constexpr ErrorCode kSegmentOpen{"mc", 124};            // shm_open failed
inline constexpr ErrorCode kSegmentUnlinkOnCreate{"mc", 126};  // a failed creation not removed
inline constexpr ErrorCode kSegmentTruncate{"mc", 131};        // the segment could not be sized
inline constexpr ErrorCode kSegmentSize{"mc", 133};        // an existing segment of a foreign size
inline constexpr ErrorCode kSegmentStalled{"mc", 136};     // never made ready by its creator
inline constexpr ErrorCode kSegmentMap{"mc", 140};         // mmap failed
inline constexpr ErrorCode kSegmentLockBroken{"mc", 141};  // the segment's lock makes no sense
inline constexpr ErrorCode kSegmentLockTimedOut{"mc", 142};  // a holder kept the lock over 5 ms
inline constexpr ErrorCode kSegmentVersion{"mc", 171};       // a segment of another layout version
inline constexpr ErrorCode kSegmentUnlinkOnDetach{"mc",
                                                  74};  // the last one out could not remove it
inline constexpr ErrorCode kSegmentUnmap{"mc", 77};     // munmap failed

// "sd": the H.264 decoder.
inline constexpr ErrorCode kDecoderOpen{"sd", 60};          // no H.264 decoder could be opened
inline constexpr ErrorCode kDecoderRingFull{"sd", 86};      // decoding fell 2 MB behind; dropped
inline constexpr ErrorCode kDecoderOversize{"sd", 170};     // a stream larger than 3840x2160
inline constexpr ErrorCode kDecoderSendEof{"sd", 134};      // avcodec_send_packet: end of stream
inline constexpr ErrorCode kDecoderSendAgain{"sd", 132};    // avcodec_send_packet: EAGAIN
inline constexpr ErrorCode kDecoderSendInvalid{"sd", 136};  // avcodec_send_packet: EINVAL
inline constexpr ErrorCode kDecoderSendMemory{"sd", 138};   // avcodec_send_packet: ENOMEM
inline constexpr ErrorCode kDecoderSendOther{"sd", 142};    // avcodec_send_packet: other error
inline constexpr ErrorCode kDecoderReceiveEof{"sd", 157};   // avcodec_receive_frame: end of stream
inline constexpr ErrorCode kDecoderReceiveInvalid{"sd", 159};  // avcodec_receive_frame: EINVAL
inline constexpr ErrorCode kDecoderReceiveOther{"sd", 161};    // avcodec_receive_frame: other

// "ob": the decoded frame pool.
inline constexpr ErrorCode kFrameAllocation{"ob", 16};  // a pool frame could not be allocated

// "qc": the engine controller and frame delivery.
inline constexpr ErrorCode kSizeRequestUnsent{"qc", 425};    // asking the phone for a size failed
inline constexpr ErrorCode kFormatRequestUnsent{"qc", 151};  // same, for a format a program chose
inline constexpr ErrorCode kUnusableFormat{"qc", 493};       // the current format cannot be drawn

// "mm": the microphone plug-in's segment reader (stored in the segment as "mi:mm:N").
inline constexpr ErrorCode kMicOpen{"mm", 56};            // the segment could not be opened
inline constexpr ErrorCode kMicUnlinkOnCreate{"mm", 58};  // a failed creation not removed
inline constexpr ErrorCode kMicTruncate{"mm", 63};        // the segment could not be sized
inline constexpr ErrorCode kMicMap{"mm", 72};             // mmap failed
inline constexpr ErrorCode kMicLayout{"mm", 100};         // foreign size or layout version
inline constexpr ErrorCode kMicUnlinkOnDetach{"mm", 32};  // the last one out could not remove it
inline constexpr ErrorCode kMicUnmap{"mm", 35};           // munmap failed
inline constexpr ErrorCode kMicMutex{"mm", 110};          // the segment's lock could not be set up
inline constexpr ErrorCode kMicLockBroken{"mm", 120};     // the segment's lock makes no sense
inline constexpr ErrorCode kMicLockTimedOut{"mm", 121};   // a holder kept the lock over 5 ms
inline constexpr ErrorCode kMicStart{"mm", 210};          // the reader could not attach at start

// "pl": the camera plug-in (no segment: goes to standard error only).
inline constexpr ErrorCode kDeviceSetUp{"pl", 600};  // the camera device could not be set up

}  // namespace errc
