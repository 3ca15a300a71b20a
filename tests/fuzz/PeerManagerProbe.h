// The real peer manager with hooks that check what it hands on: every message pointer and
// length addresses readable received bytes, audio is whole samples within the buffer, the list
// keeps its rules.
#pragma once

#include <cstddef>

#include "app/link/CClient.h"

namespace tovra_fuzz {

class PeerManagerProbe : public CClient {
public:
    PeerManagerProbe();
    ~PeerManagerProbe() override;

    // The list's rules: unique ids, terminated names, the phone port on known addresses, and at
    // most `cap` records.
    static void CheckList(size_t cap);
    static size_t ListSize();
    static void ClearList();

    void HandleCamInfoMsg(CClientNet* connection, const wire::CamInfoMsg* msg) override;
    void VideoFrame(uint8_t* data, int length, float time) override;
    void AudioFrame(int16_t* samples, int length) override;
    void HandleVideoAckMsg(const wire::Header* msg) override;
    void HandleMsg5(const wire::Header* msg) override;
    void HandleMsg14(const wire::Header* msg) override;
    void HandleHmdQueryMsg(CClientNet* connection, const wire::Header* msg) override;
};

}  // namespace tovra_fuzz
