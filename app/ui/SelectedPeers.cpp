/*
 * One row of uid bytes per tab index, with an all-zero row meaning that tab has no phone.
 */
#include "SelectedPeers.h"

#include <algorithm>
#include <cstring>

uint8_t gSelectedPeers[kMaxCameraTabs][kUidSize] = {};
std::mutex gSelectPeerMutex;

bool IsZeroUid(const uint8_t* uid) {
    return std::all_of(uid, uid + kUidSize, [](uint8_t b) { return b == 0; });
}

bool HeldByOtherTab(const uint8_t* uid, int index) {
    for (int i = 0; i < kMaxCameraTabs; ++i)
        if (i != index && std::memcmp(gSelectedPeers[i], uid, kUidSize) == 0) return true;
    return false;
}

void SetSelectedPeer(int index, const uint8_t* uid) {
    if (index < 0 || index >= kMaxCameraTabs) return;
    if (uid)
        std::memcpy(gSelectedPeers[index], uid, kUidSize);
    else
        std::memset(gSelectedPeers[index], 0, kUidSize);
}
