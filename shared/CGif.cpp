#include "CGif.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

void C_Image::Init(int w, int h) {
    width = w;
    height = h;
    delay = 0;
    pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0);
}

namespace {

constexpr int kMaxCodes = 4096;
constexpr uint16_t kNoCode = 4098;  // unused table entry, or no previous code

// Read position over the caller's bytes. Reading at or past the end yields 0, so a truncated
// file decodes as if it were padded with zero bytes.
struct MYFILE {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;

    bool AtEnd() const { return pos >= size; }
    uint8_t Byte() { return pos < size ? data[pos++] : 0; }
    uint16_t Word() {
        uint16_t lo = Byte();
        return static_cast<uint16_t>(lo | Byte() << 8);
    }
    // Appends n bytes to out, zeros for the part past the end.
    void Append(size_t n, std::vector<uint8_t>& out) {
        size_t avail = pos < size ? std::min(n, size - pos) : 0;
        out.insert(out.end(), data + pos, data + pos + avail);
        out.resize(out.size() + (n - avail), 0);
        pos += avail;
    }
    void Skip(size_t n) { pos += pos < size ? std::min(n, size - pos) : 0; }
};

// Palette entries are kept as red << 8 | green << 16 | blue << 24.
struct GifPalette {
    std::vector<uint32_t> entries;
    bool present = false;

    uint8_t Red(size_t i) const { return static_cast<uint8_t>(entries[i] >> 8); }
    uint8_t Green(size_t i) const { return static_cast<uint8_t>(entries[i] >> 16); }
    uint8_t Blue(size_t i) const { return static_cast<uint8_t>(entries[i] >> 24); }
};

GifPalette read_gif_palette(MYFILE& f, int sizeCode) {
    GifPalette p;
    p.present = true;
    size_t count = size_t{2} << (sizeCode & 7);
    p.entries.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        uint32_t r = f.Byte(), g = f.Byte(), b = f.Byte();
        p.entries.push_back(r << 8 | g << 16 | b << 24);
    }
    return p;
}

// Reads data sub-blocks up to the zero-length one. The first sub-block is kept apart (the graphic
// control extension is recognised by its length); `all` receives every byte when given.
void read_gif_data(MYFILE& f, std::vector<uint8_t>* first, std::vector<uint8_t>* all) {
    bool isFirst = true;
    while (uint8_t len = f.Byte()) {
        if (isFirst && first) {
            f.Append(len, *first);
        } else if (all) {
            f.Append(len, *all);
        } else {
            f.Skip(len);
        }
        isFirst = false;
    }
}

// LZW state of one image; codes continue across rows and across data sub-blocks.
struct GifDecoder {
    const std::vector<uint8_t>* data = nullptr;
    size_t bitPos = 0;
    int minSize = 0;
    int clear = 0;
    int end = 0;
    int codeSize = 0;
    int limit = 0;
    int next = 0;
    int prev = kNoCode;
    uint8_t first = 0;  // first byte of the string of prev
    bool done = false;  // end code, end of data or a bad code: the rest of the image stays 0
    uint16_t prefix[kMaxCodes];
    uint8_t suffix[kMaxCodes];
    uint8_t stack[kMaxCodes + 1];  // bytes of the current string not yet emitted, last first
    int sp = 0;

    // False for a code size no 8-bit index stream can use.
    bool Start(const std::vector<uint8_t>& bytes, int minCodeSize) {
        data = &bytes;
        minSize = minCodeSize;
        if (minSize < 1 || minSize > 8) {
            done = true;
            return false;
        }
        clear = 1 << minSize;
        end = clear + 1;
        std::fill(std::begin(prefix), std::end(prefix), kNoCode);
        for (int i = 0; i < kMaxCodes; ++i)
            suffix[i] = static_cast<uint8_t>(i < clear ? i : 0);
        Reset();
        return true;
    }

    // Codes at or above next are refused, so the table needs no wiping here.
    void Reset() {
        codeSize = minSize + 1;
        limit = 1 << codeSize;
        next = clear + 2;
        prev = kNoCode;
    }
};

constexpr uint16_t code_masks[13] = {0x000, 0x001, 0x003, 0x007, 0x00F, 0x01F, 0x03F,
                                     0x07F, 0x0FF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};

// Next code, least significant bit first; -1 when the image data has run out.
int read_gif_code(GifDecoder& d) {
    const std::vector<uint8_t>& v = *d.data;
    if (d.bitPos + d.codeSize > v.size() * 8) return -1;
    uint32_t acc = 0;
    size_t byte = d.bitPos / 8;
    for (size_t i = 0; i < 3 && byte + i < v.size(); ++i)
        acc |= uint32_t{v[byte + i]} << (8 * i);
    int code = static_cast<int>((acc >> (d.bitPos % 8)) & code_masks[d.codeSize]);
    d.bitPos += d.codeSize;
    return code;
}

// Pushes the string of code onto the stack (last byte first). False for a broken chain.
bool push_string(GifDecoder& d, int code) {
    int c = code;
    while (c >= d.clear) {
        if (c >= kMaxCodes || d.prefix[c] == kNoCode || d.sp >= kMaxCodes) return false;
        d.stack[d.sp++] = d.suffix[c];
        c = d.prefix[c];
    }
    if (d.sp >= kMaxCodes + 1) return false;
    d.stack[d.sp++] = static_cast<uint8_t>(c);
    return true;
}

// Reads one code and leaves its string on the stack. False when the image data is over.
bool decode_next(GifDecoder& d) {
    for (;;) {
        int code = read_gif_code(d);
        if (code < 0 || code == d.end) return false;
        if (code == d.clear) {
            d.Reset();
            continue;
        }
        if (d.prev == kNoCode) {
            if (code > d.clear) return false;
            d.stack[d.sp++] = static_cast<uint8_t>(code);
            d.first = static_cast<uint8_t>(code);
            d.prev = code;
            return true;
        }
        if (code > d.next || (code == d.next && d.next >= kMaxCodes)) return false;
        if (code == d.next) {
            d.stack[d.sp++] = d.first;  // the string of prev followed by its own first byte
            if (!push_string(d, d.prev)) return false;
        } else if (!push_string(d, code)) {
            return false;
        }
        d.first = d.stack[d.sp - 1];
        if (d.next < kMaxCodes) {  // a full table keeps its codes until the next clear code
            d.prefix[d.next] = static_cast<uint16_t>(d.prev);
            d.suffix[d.next] = d.first;
            ++d.next;
            if (d.next == d.limit && d.codeSize < 12) {
                ++d.codeSize;
                d.limit <<= 1;
            }
        }
        d.prev = code;
        return true;
    }
}

// Fills one row of width colour indexes; what a failure leaves undecoded stays 0.
void read_gif_line(GifDecoder& d, uint8_t* row, size_t width) {
    if (width == 0) return;
    std::memset(row, 0, width);
    for (size_t x = 0; x < width; ++x) {
        if (d.sp == 0) {
            if (d.done || !decode_next(d)) {
                d.done = true;
                d.sp = 0;
                return;
            }
        }
        row[x] = d.stack[--d.sp];
    }
}

struct ImageDesc {
    int left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    GifPalette local;
};

struct ControlExt {
    bool present = false;
    int disposal = 0;
    bool transparent = false;
    int transparentIndex = 0;
    int delayMs = 0;
};

// The canvas and the frames produced so far; the canvas is never cleared between images.
class Composer {
public:
    Composer(CGif& gif, const GifPalette& global, int background)
        : mGif(gif), mGlobal(global), mBackground(background) {
        mCanvas.Init(gif.width, gif.height);
    }

    bool HasBudget() const {
        // A frame costs its record too, so a screen of no pixels cannot take endless frames.
        const size_t frameCost = sizeof(C_Image) + mCanvas.pixels.size();
        return (mGif.frames.size() + 1) * frameCost <= mGif.limits().maxFrameBytes &&
               mDecoded <= mGif.limits().maxDecodedPixels;
    }

    // Decodes one image's data and draws it; false once the decode budget is spent.
    bool AddImage(const ImageDesc& img, const ControlExt& ext, const std::vector<uint8_t>& data,
                  int minCodeSize) {
        // Rows cost work even when empty: a zero-width image pays one pixel a row.
        mDecoded += static_cast<size_t>(std::max(img.width, 1)) * static_cast<size_t>(img.height);
        if (!HasBudget()) return false;
        const GifPalette& pal = img.local.present ? img.local : mGlobal;
        auto d = std::make_unique<GifDecoder>();
        d->Start(data, minCodeSize);
        std::vector<uint8_t> row(static_cast<size_t>(img.width));
        for (int i = 0; i < img.height; ++i) {
            read_gif_line(*d, row.data(), row.size());
            DrawRow(img, ext, pal, RowOf(i, img.height, img.interlaced), row);
        }
        C_Image frame = mCanvas;
        frame.delay = ext.present ? ext.delayMs : 100;
        mGif.duration += frame.delay / 1000.0;
        mGif.frames.push_back(std::move(frame));
        return true;
    }

private:
    // Row number of the i-th decoded row: interlaced images come in four passes.
    static int RowOf(int i, int height, bool interlaced) {
        if (!interlaced) return i;
        static constexpr int kStart[4] = {0, 4, 2, 1};
        static constexpr int kStep[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass) {
            int count =
                height > kStart[pass] ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
            if (i < count) return kStart[pass] + i * kStep[pass];
            i -= count;
        }
        return height;  // not reached for i < height
    }

    void DrawRow(const ImageDesc& img, const ControlExt& ext, const GifPalette& pal, int y,
                 const std::vector<uint8_t>& row) {
        int cy = img.top + y;
        if (cy < 0 || cy >= mCanvas.height) return;
        uint8_t* line = mCanvas.pixels.data() + static_cast<size_t>(cy) * mCanvas.width * 4;
        int xEnd = std::min(img.width, mCanvas.width - img.left);
        for (int x = 0; x < xEnd; ++x) {
            uint8_t* px = line + static_cast<size_t>(img.left + x) * 4;
            size_t idx = row[x];
            if (ext.transparent && static_cast<int>(idx) == ext.transparentIndex) {
                if (ext.disposal == 2) SetBackground(px);
            } else if (idx < pal.entries.size()) {
                Set(px, pal.Red(idx), pal.Green(idx), pal.Blue(idx), 255);
            } else {
                Set(px, 0, 0, 0, 255);  // index beyond the table: opaque black
            }
        }
    }

    void SetBackground(uint8_t* px) const {
        size_t bg = static_cast<size_t>(mBackground);
        if (mGlobal.present && bg < mGlobal.entries.size()) {
            Set(px, mGlobal.Red(bg), mGlobal.Green(bg), mGlobal.Blue(bg), 0);
        } else {
            Set(px, 0, 0, 0, 0);
        }
    }

    static void Set(uint8_t* px, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
        px[0] = r;
        px[1] = g;
        px[2] = b;
        px[3] = a;
    }

    CGif& mGif;
    const GifPalette& mGlobal;
    int mBackground;
    C_Image mCanvas;
    size_t mDecoded = 0;
};

ImageDesc read_image_desc(MYFILE& f) {
    ImageDesc img;
    img.left = f.Word();
    img.top = f.Word();
    img.width = f.Word();
    img.height = f.Word();
    uint8_t packed = f.Byte();
    img.interlaced = packed & 0x40;
    if (packed & 0x80) img.local = read_gif_palette(f, packed & 7);
    return img;
}

ControlExt read_control_ext(const std::vector<uint8_t>& block) {
    ControlExt ext;
    if (block.size() != 4) return ext;
    ext.present = true;
    ext.transparent = block[0] & 1;
    ext.disposal = (block[0] >> 2) & 7;
    ext.delayMs = (block[1] | block[2] << 8) * 10;
    ext.transparentIndex = block[3];
    return ext;
}

}  // namespace

bool CGif::Open(const uint8_t* data, size_t size) {
    duration = 0.0;
    frames.clear();
    elapsed = 0;
    MYFILE f{data, data ? size : 0};
    uint8_t sig[6];
    for (uint8_t& b : sig)
        b = f.Byte();
    if (sig[0] != 'G' || sig[1] != 'I' || sig[2] != 'F') return false;

    int w = f.Word();
    int h = f.Word();
    uint8_t packed = f.Byte();
    int background = f.Byte();
    f.Byte();  // pixel aspect
    if (w > mLimits.maxSide || h > mLimits.maxSide) return false;
    width = w;
    height = h;
    GifPalette global;
    if (packed & 0x80) global = read_gif_palette(f, packed & 7);

    Composer composer(*this, global, background);
    ControlExt ext;
    while (!f.AtEnd()) {
        uint8_t introducer = f.Byte();
        if (introducer == 0x21) {
            uint8_t label = f.Byte();
            std::vector<uint8_t> first;
            read_gif_data(f, &first, nullptr);
            if (label == 0xF9) ext = read_control_ext(first);
        } else if (introducer == 0x2C) {
            ImageDesc img = read_image_desc(f);
            int minCodeSize = f.Byte();
            std::vector<uint8_t> lzw;
            read_gif_data(f, &lzw, &lzw);
            if (!composer.AddImage(img, ext, lzw, minCodeSize)) break;
            ext = ControlExt{};
        } else {
            break;  // trailer or anything unknown ends the image
        }
    }
    return true;
}

bool CGif::GetFrame(uint8_t* dst, size_t size) {
    if (frames.empty()) return false;
    C_Image& frame = frames.front();
    size_t need = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    if (size < need || frame.pixels.size() != need || (need && !dst)) return false;
    if (need) std::memcpy(dst, frame.pixels.data(), need);
    elapsed += frame.delay;
    frames.pop_front();
    return true;
}
