// The microphone as a PipeWire audio source ("Tovra Webcam Audio", F32 48 kHz mono). The graph
// pulls it: each quantum runs one input cycle of the TovraMic driver for exactly the frames
// asked, so nothing queues up when nobody records. The driver's input runs while a consumer
// does. Sound that keeps waiting in the segment (after the reader or the machine stalled) is
// skipped (StaleSound): the recorder gets the newest.
#pragma once

#include "PwSession.h"

#include <memory>
#include <string>

namespace desktop {

// The driver's types stay inside: the audio and the camera interfaces name some types alike.
class MicNode {
public:
    MicNode(PwSession& session, bool verbose);
    ~MicNode();
    MicNode(const MicNode&) = delete;
    MicNode& operator=(const MicNode&) = delete;

    // Loads the driver with the host's storage in STORAGE_PATH and publishes the node. False
    // with a reason when the driver or the node cannot be had.
    bool Start(const std::string& storage_path, std::string& why);

private:
    class Node;
    std::unique_ptr<Node> node_;
};

}  // namespace desktop
