/*
 * Builds GIF89a byte streams for tests from Screen and Image descriptions. WriteGif writes the
 * header and the screen descriptor with an optional global table. For each image it adds an
 * optional graphic control extension, the image descriptor, an optional local table and the LZW
 * data split into sub-blocks, and it ends with the trailer byte. Interlaced images have their rows
 * reordered by InterlacedOrder before LzwEncode packs their codes through BitSink, least
 * significant bit first.
 */
#include "GifWriter.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <utility>

namespace giftest {
namespace {

class BitSink {
public:
    // Adds the low size bits of code above the pending bits and moves out every whole byte, least
    // significant first, so code must be below 1 << size. Put(4, 3) then Put(1, 3) leaves 12 in
    // six pending bits.
    void Put(int code, int size) {
        acc_ |= static_cast<uint32_t>(code) << bits_;
        bits_ += size;
        while (bits_ >= 8) {
            out.push_back(static_cast<uint8_t>(acc_));
            acc_ >>= 8;
            bits_ -= 8;
        }
    }
    void Flush() {
        // Pads the last partial byte with zero bits.
        if (bits_) out.push_back(static_cast<uint8_t>(acc_));
        acc_ = 0;
        bits_ = 0;
    }
    std::vector<uint8_t> out;

private:
    uint32_t acc_ = 0;
    int bits_ = 0;
};

void PutWord(std::vector<uint8_t>& o, int v) {
    o.push_back(static_cast<uint8_t>(v));
    o.push_back(static_cast<uint8_t>(v >> 8));
}

// Finds the smallest n with 2 << n at least entries: 4 entries give 1, 256 give 7, and two or
// fewer give 0.
int SizeCode(size_t entries) {
    int code = 0;
    while ((size_t{2} << code) < entries)
        ++code;
    return code;
}

void PutTable(std::vector<uint8_t>& o, const std::vector<Rgb>& t) {
    for (const Rgb& c : t)
        o.insert(o.end(), c.begin(), c.end());
}

void PutSubBlocks(std::vector<uint8_t>& o, const std::vector<uint8_t>& data) {
    // Writes chunks of at most 255 bytes, each after its length byte, then a zero terminator, so
    // 600 bytes become chunks of 255, 255 and 90.
    for (size_t i = 0; i < data.size(); i += 255) {
        size_t n = std::min<size_t>(255, data.size() - i);
        o.push_back(static_cast<uint8_t>(n));
        o.insert(o.end(), data.begin() + i, data.begin() + i + n);
    }
    o.push_back(0);
}

}  // namespace

std::vector<uint8_t> LzwEncode(const std::vector<uint8_t>& indexes, int minCodeSize,
                               bool clearWhenFull) {
    // With minCodeSize 2, clear is 4, end is 5, the first free code is 6 and codes start 3 bits
    // wide. Every index must be below clear.
    const int clear = 1 << minCodeSize;
    std::map<std::pair<int, int>, int> table;
    int next = 0, size = 0;
    auto reset = [&] {
        table.clear();
        next = clear + 2;
        size = minCodeSize + 1;
    };
    BitSink sink;
    reset();
    sink.Put(clear, size);
    int cur = -1;
    for (uint8_t b : indexes) {
        if (cur < 0) {
            cur = b;
            continue;
        }
        auto it = table.find({cur, b});
        if (it != table.end()) {
            cur = it->second;
            continue;
        }
        sink.Put(cur, size);
        if (next < 4096) {
            table[{cur, b}] = next++;
            // The width grows once a code needing more bits is assigned: at size 3, assigning 8
            // makes next 9 and size 4. Twelve bits is the cap.
            if (next > (1 << size) && size < 12) ++size;
        } else if (clearWhenFull) {
            sink.Put(clear, size);
            reset();
        }
        cur = b;
    }
    // Empty input yields only the clear and end codes.
    if (cur >= 0) sink.Put(cur, size);
    sink.Put(clear + 1, size);
    sink.Flush();
    return sink.out;
}

std::vector<int> InterlacedOrder(int height) {
    std::vector<int> rows;
    // A height of 7 gives rows 0, 4, 2, 6, 1, 3, 5.
    const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    for (int p = 0; p < 4; ++p)
        for (int y = start[p]; y < height; y += step[p])
            rows.push_back(y);
    return rows;
}

std::vector<uint8_t> WriteGif(const Screen& screen, const std::vector<Image>& images,
                              bool clearWhenFull) {
    std::vector<uint8_t> o = {'G', 'I', 'F', '8', '9', 'a'};
    PutWord(o, screen.width);
    PutWord(o, screen.height);
    o.push_back(
        screen.global.empty() ? 0 : static_cast<uint8_t>(0x80 | SizeCode(screen.global.size())));
    o.push_back(static_cast<uint8_t>(screen.background));
    o.push_back(0);
    PutTable(o, screen.global);
    for (const Image& img : images) {
        if (img.control) {
            o.insert(o.end(), {0x21, 0xF9, 4});
            // Disposal goes in bits 2 to 4 and the transparency flag in bit 0. The delay follows
            // in hundredths of a second.
            o.push_back(static_cast<uint8_t>(img.disposal << 2 | (img.transparent ? 1 : 0)));
            PutWord(o, img.delayCs);
            o.push_back(static_cast<uint8_t>(img.transparentIndex));
            o.push_back(0);
        }
        o.push_back(0x2C);
        PutWord(o, img.left);
        PutWord(o, img.top);
        PutWord(o, img.width);
        PutWord(o, img.height);
        uint8_t packed = img.interlaced ? 0x40 : 0;
        if (!img.local.empty()) packed |= static_cast<uint8_t>(0x80 | SizeCode(img.local.size()));
        o.push_back(packed);
        PutTable(o, img.local);
        std::vector<uint8_t> stored = img.indexes;
        if (img.interlaced) {
            stored.clear();
            for (int y : InterlacedOrder(img.height)) {
                auto row = img.indexes.begin() + static_cast<ptrdiff_t>(y) * img.width;
                stored.insert(stored.end(), row, row + img.width);
            }
        }
        o.push_back(static_cast<uint8_t>(img.minCodeSize));
        PutSubBlocks(o, LzwEncode(stored, img.minCodeSize, clearWhenFull));
    }
    o.push_back(0x3B);
    return o;
}

}  // namespace giftest
