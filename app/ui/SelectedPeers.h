// Which phone each camera tab has taken, so that two tabs never pick the same phone. Lock order:
// CClient::lock first, then gSelectPeerMutex.
#pragma once

#include <cstdint>
#include <mutex>

inline constexpr int kMaxCameraTabs = 4;
inline constexpr int kUidSize = 16;

extern uint8_t gSelectedPeers[kMaxCameraTabs][kUidSize];
extern std::mutex gSelectPeerMutex;

// The helpers below expect gSelectPeerMutex to be held by the caller.
bool IsZeroUid(const uint8_t* uid);
// True when a tab other than `index` holds uid.
bool HeldByOtherTab(const uint8_t* uid, int index);
// Stores uid (or clears the entry for nullptr) for the tab; indexes outside 0..3 are ignored.
void SetSelectedPeer(int index, const uint8_t* uid);
