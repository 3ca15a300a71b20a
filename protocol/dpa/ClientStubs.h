// Plug-in side of the message set: one call per request, sent on the calling thread's reply
// port and answered with the assistant's result. Every reply is checked before use: a reply
// of the wrong id answers -301, of the wrong shape or with region sizes that disagree with
// their counts -300, and a reply port whose send-once right the assistant dropped (it died)
// -308. On any nonzero result the outputs are left empty and nothing received is kept.
#pragma once

#include <cstdint>
#include <span>

#include <mach/mach.h>

#include "MessageSet.h"
#include "VMRegion.h"

using CMIODPASampleBytes = std::span<const uint8_t>;

// `client` is the send right Connect answered (null when the assistant gave none).
kern_return_t CMIODPASampleConnect(mach_port_t service, int32_t pid, mach_port_t& client);
kern_return_t CMIODPASampleDisconnect(mach_port_t client);

// `notificationPort` names a receive right of the caller; the assistant gets a send-once right
// made from it (none for MACH_PORT_NULL where allowed).
kern_return_t CMIODPASampleGetDeviceStates(mach_port_t client, mach_port_t notificationPort,
                                           CMIO::DPA::Sample::VMRegion& deviceStates,
                                           uint32_t& count);
kern_return_t CMIODPASampleGetProperties(mach_port_t client, mach_port_t notificationPort,
                                         uint64_t guid, uint64_t time,
                                         const CMIO::DPA::Sample::PropertyAddress& address,
                                         CMIO::DPA::Sample::VMRegion& addresses, uint32_t& count);
kern_return_t CMIODPASampleSetPropertyState(mach_port_t client, uint64_t guid,
                                            uint32_t sendChangedNotifications,
                                            const CMIO::DPA::Sample::PropertyAddress& address,
                                            CMIODPASampleBytes qualifier, CMIODPASampleBytes data);
kern_return_t CMIODPASampleGetPropertyState(mach_port_t client, uint64_t guid,
                                            const CMIO::DPA::Sample::PropertyAddress& address,
                                            CMIODPASampleBytes qualifier,
                                            CMIO::DPA::Sample::VMRegion& data);
kern_return_t CMIODPASampleGetControls(mach_port_t client, mach_port_t notificationPort,
                                       uint64_t guid, uint64_t time,
                                       CMIO::DPA::Sample::VMRegion& controlChanges,
                                       uint32_t& count);
kern_return_t CMIODPASampleSetControl(mach_port_t client, uint64_t guid, uint32_t controlID,
                                      uint32_t value, uint32_t& newValue);
// At most 512 command bytes (a longer command answers MIG_ARRAY_TOO_LARGE without sending).
// `response` holds the response region; its first `actualResponseLength` bytes are the answer.
kern_return_t CMIODPASampleProcessRS422Command(mach_port_t client, uint64_t guid,
                                               CMIODPASampleBytes command,
                                               uint32_t requestedResponseLength,
                                               CMIO::DPA::Sample::VMRegion& response,
                                               uint32_t& actualResponseLength);
// `framePort` names a receive right of the caller; the assistant gets a send right made from
// it, on which the frame messages arrive.
kern_return_t CMIODPASampleStartStream(mach_port_t client, uint64_t guid, mach_port_t framePort,
                                       uint32_t scope, uint32_t element);
kern_return_t CMIODPASampleStopStream(mach_port_t client, uint64_t guid, uint32_t scope,
                                      uint32_t element);
kern_return_t CMIODPASampleGetControlList(mach_port_t client, uint64_t guid,
                                          CMIO::DPA::Sample::VMRegion& xmlData);
kern_return_t CMIODPASampleStartDeckThreads(mach_port_t client, uint64_t guid, uint32_t scope,
                                            uint32_t element);
kern_return_t CMIODPASampleStopDeckThreads(mach_port_t client, uint64_t guid, uint32_t scope,
                                           uint32_t element);
kern_return_t CMIODPASampleDeckPlay(mach_port_t client, uint64_t guid, uint32_t scope,
                                    uint32_t element);
kern_return_t CMIODPASampleDeckStop(mach_port_t client, uint64_t guid, uint32_t scope,
                                    uint32_t element);
kern_return_t CMIODPASampleDeckJog(mach_port_t client, uint64_t guid, uint32_t scope,
                                   uint32_t element, int32_t speed);
kern_return_t CMIODPASampleDeckCueTo(mach_port_t client, uint64_t guid, uint32_t scope,
                                     uint32_t element, double requestedTimecode,
                                     uint32_t playOnCue);
