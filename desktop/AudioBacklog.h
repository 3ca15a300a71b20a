// How much of the phone's sound waits in the shared segment for the microphone's reader: a
// read-only view of the level of the segment's audio queue. The view takes no part in the
// segment's attach rules: it neither counts itself in nor ever removes the name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace desktop {

class AudioBacklog {
public:
    // A view of the segment NAME has now; null when there is none or it is not of our layout.
    static std::unique_ptr<AudioBacklog> Open(const std::string& name);
    ~AudioBacklog();
    AudioBacklog(const AudioBacklog&) = delete;
    AudioBacklog& operator=(const AudioBacklog&) = delete;

    // Any thread: the sound frames waiting (the writer's word, bounded by the queue's size).
    uint32_t Frames() const;

private:
    explicit AudioBacklog(void* mapping) : mapping_(mapping) {}
    void* mapping_;
};

}  // namespace desktop
