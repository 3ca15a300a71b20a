/*
 * Copies yuvs (YUYV 4:2:2) sample buffers into a YuyvPicture and writes pictures either as a
 * YUV4MPEG2 stream or as a PNG file. The Y4M writer fixes the size and rate from its first picture
 * and splits each matching picture into planar luma, Cb and Cr. The PNG path converts to RGB rows
 * and wraps them in zlib-compressed IHDR, IDAT and IEND chunks that it builds itself.
 */
#include "PictureOutput.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace camclient {
namespace {

uint8_t Clamp(double value) {
    // Rounds to nearest and saturates into 0..255: 262.4 becomes 255 and −3.6 becomes 0.
    return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

void PutBig32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(value >> shift));
}

void Chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
    PutBig32(png, static_cast<uint32_t>(data.size()));
    size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    // The PNG CRC covers the chunk type and data but not the length, which is why start is taken
    // after the length is written.
    uLong crc = crc32(0L, png.data() + start, static_cast<uInt>(png.size() - start));
    PutBig32(png, static_cast<uint32_t>(crc));
}

// Rows of RGB with the PNG filter byte 0 in front, from YUYV with BT.601 limited range.
std::vector<uint8_t> RgbRows(const YuyvPicture& picture) {
    std::vector<uint8_t> rows;
    rows.reserve(size_t(picture.height) * (1 + size_t(picture.width) * 3));
    for (int y = 0; y < picture.height; ++y) {
        rows.push_back(0);
        const uint8_t* line = picture.bytes.data() + size_t(y) * picture.width * 2;
        for (int x = 0; x < picture.width; ++x) {
            double luma = 1.164 * (line[x * 2] - 16);
            // Both pixels of a pair share the U and V of their 4-byte group Y0 U Y1 V; x & ~1 is
            // the pair's first pixel. Example: x = 5 reads U at byte 9 and V at byte 11.
            double u = line[(x & ~1) * 2 + 1] - 128;
            double v = line[(x & ~1) * 2 + 3] - 128;
            rows.push_back(Clamp(luma + 1.596 * v));
            rows.push_back(Clamp(luma - 0.392 * u - 0.813 * v));
            rows.push_back(Clamp(luma + 2.017 * u));
        }
    }
    return rows;
}

}  // namespace

bool CopyPicture(CMSampleBufferRef buffer, YuyvPicture& out) {
    CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(buffer);
    if (CMFormatDescriptionGetMediaSubType(format) != kCMPixelFormat_422YpCbCr8_yuvs) return false;
    CMVideoDimensions size = CMVideoFormatDescriptionGetDimensions(format);
    // Odd widths are refused because the last YUYV pair would be incomplete.
    if (size.width <= 0 || size.height <= 0 || size.width % 2 != 0) return false;
    size_t needed = size_t(size.width) * size.height * 2;
    CMBlockBufferRef block = CMSampleBufferGetDataBuffer(buffer);
    // The bytes are copied out, so the picture stays valid after the sample buffer is released.
    if (CMBlockBufferGetDataLength(block) < needed) return false;
    out.width = size.width;
    out.height = size.height;
    out.bytes.resize(needed);
    return CMBlockBufferCopyDataBytes(block, 0, needed, out.bytes.data()) == noErr;
}

Y4mWriter::Y4mWriter(const std::string& path)
    : file_(path == "-" ? stdout : std::fopen(path.c_str(), "wb")), owns_(path != "-") {}

Y4mWriter::~Y4mWriter() {
    if (file_ != nullptr && owns_)
        std::fclose(file_);
    else if (file_ != nullptr)
        std::fflush(file_);
}

void Y4mWriter::Write(const YuyvPicture& picture, double fps) {
    if (!Ok()) return;
    if (width_ == 0) {
        width_ = picture.width;
        height_ = picture.height;
        // A non-positive fps falls back to 30, and the rate is rounded to a whole number, so 29.97
        // is written as F30:1.
        int rate = static_cast<int>(std::lround(fps > 0 ? fps : 30));
        std::fprintf(file_, "YUV4MPEG2 W%d H%d F%d:1 Ip A1:1 C422\n", width_, height_, rate);
    }
    // A stream has one size: pictures of another size are left out.
    if (picture.width != width_ || picture.height != height_) return;
    size_t pixels = size_t(width_) * height_;
    planes_.resize(pixels * 2);
    uint8_t* luma = planes_.data();
    uint8_t* cb = luma + pixels;
    uint8_t* cr = cb + pixels / 2;
    // Each 4-byte group Y0 U Y1 V gives two luma bytes and one Cb and one Cr byte: a luma plane of
    // width × height followed by two chroma planes of half that, the C422 layout.
    for (size_t i = 0; i < pixels / 2; ++i) {
        luma[i * 2] = picture.bytes[i * 4];
        cb[i] = picture.bytes[i * 4 + 1];
        luma[i * 2 + 1] = picture.bytes[i * 4 + 2];
        cr[i] = picture.bytes[i * 4 + 3];
    }
    // A short write of the FRAME line or of the planes marks the writer as failed.
    failed_ = std::fputs("FRAME\n", file_) < 0 ||
              std::fwrite(planes_.data(), 1, planes_.size(), file_) != planes_.size();
}

bool SavePng(const YuyvPicture& picture, const std::string& path, std::string& why) {
    auto rows = RgbRows(picture);
    // compressBound gives the worst-case size, so one compress call suffices; the vector is shrunk
    // to the real size afterwards.
    uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
    std::vector<uint8_t> packed(packed_size);
    if (compress(packed.data(), &packed_size, rows.data(), static_cast<uLong>(rows.size())) !=
        Z_OK) {
        why = "compression failed";
        return false;
    }
    packed.resize(packed_size);
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    PutBig32(header, static_cast<uint32_t>(picture.width));
    PutBig32(header, static_cast<uint32_t>(picture.height));
    // Bit depth 8 and colour type 2 (truecolour), then compression, filter and interlace methods
    // 0.
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
    Chunk(png, "IHDR", header);
    Chunk(png, "IDAT", packed);
    Chunk(png, "IEND", {});
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        why = "cannot open " + path;
        return false;
    }
    bool ok = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    // fclose is checked too, because buffered data may fail to reach the file only at close.
    ok = std::fclose(file) == 0 && ok;
    if (!ok) why = "cannot write " + path;
    return ok;
}

}  // namespace camclient
