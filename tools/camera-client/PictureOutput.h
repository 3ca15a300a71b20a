// Pictures out of the client: every frame as YUV4MPEG2 (planar 4:2:2) and the last one as PNG.
#pragma once

#include <CoreMedia/CoreMedia.h>

#include <cstdio>
#include <string>
#include <vector>

namespace camclient {

// A packed YUYV picture copied out of a sample buffer.
struct YuyvPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bytes;
};

// False when the buffer is not a complete YUYV ('yuvs') picture.
bool CopyPicture(CMSampleBufferRef buffer, YuyvPicture& out);

class Y4mWriter {
public:
    // PATH "-" writes to standard output.
    explicit Y4mWriter(const std::string& path);
    ~Y4mWriter();
    Y4mWriter(const Y4mWriter&) = delete;
    Y4mWriter& operator=(const Y4mWriter&) = delete;
    bool Ok() const { return file_ != nullptr && !failed_; }
    void Write(const YuyvPicture& picture, double fps);

private:
    FILE* file_;
    bool owns_;
    bool failed_ = false;
    int width_ = 0, height_ = 0;
    std::vector<uint8_t> planes_;
};

bool SavePng(const YuyvPicture& picture, const std::string& path, std::string& why);

}  // namespace camclient
