// Rewrites the picture size in H.264 sequence parameter sets, bit by bit: the fields before the
// size are walked (their values only decide which fields follow), the size is written anew and
// every bit after it is copied up to the stop bit.
#include <cstddef>
#include <stdexcept>

#include "H264Fixture.h"

namespace enginetest {
namespace {

class BitReader {
public:
    explicit BitReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    unsigned Bit() {
        if (pos_ >= bytes_.size() * 8) throw std::runtime_error("SPS too short");
        const unsigned b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return b;
    }
    unsigned Bits(int n) {
        unsigned v = 0;
        while (n-- > 0)
            v = (v << 1) | Bit();
        return v;
    }
    unsigned Ue() {
        int zeros = 0;
        while (Bit() == 0)
            if (++zeros > 31) throw std::runtime_error("bad exp-Golomb code");
        return (1u << zeros) - 1 + Bits(zeros);
    }
    size_t Pos() const { return pos_; }

private:
    const std::vector<uint8_t>& bytes_;
    size_t pos_ = 0;
};

class BitWriter {
public:
    void Bit(unsigned b) {
        if (n_ % 8 == 0) bytes_.push_back(0);
        if (b) bytes_.back() |= uint8_t(0x80 >> (n_ % 8));
        ++n_;
    }
    void Ue(unsigned v) {
        const unsigned code = v + 1;
        int bits = 0;
        while ((code >> bits) > 1)
            ++bits;
        for (int i = 0; i < bits; ++i)
            Bit(0);
        for (int i = bits; i >= 0; --i)
            Bit((code >> i) & 1);
    }
    std::vector<uint8_t> Finish() {
        Bit(1);  // stop bit, then zeros to the byte boundary
        return bytes_;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t n_ = 0;
};

std::vector<uint8_t> Unescape(const uint8_t* p, size_t n) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        if (zeros >= 2 && p[i] == 3) {  // emulation prevention byte
            zeros = 0;
            continue;
        }
        out.push_back(p[i]);
        zeros = p[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

void AppendEscaped(std::vector<uint8_t>& out, const std::vector<uint8_t>& rbsp) {
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

bool HighProfile(unsigned profile) {
    for (unsigned p : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u})
        if (profile == p) return true;
    return false;
}

// The rbsp of a sequence parameter set (NAL header byte included) with another size.
std::vector<uint8_t> ResizeSps(const std::vector<uint8_t>& rbsp, int width, int height) {
    BitReader r(rbsp);
    r.Bits(8);  // NAL header
    const unsigned profile = r.Bits(8);
    r.Bits(16);  // constraint flags, level
    r.Ue();      // id
    if (HighProfile(profile)) {
        if (r.Ue() == 3) r.Bit();  // chroma format, separate colour planes
        r.Ue();
        r.Ue();
        r.Bit();
        if (r.Bit()) throw std::runtime_error("scaling lists not handled");
    }
    r.Ue();  // log2 max frame number
    const unsigned pocType = r.Ue();
    if (pocType == 0) {
        r.Ue();
    } else if (pocType == 1) {
        r.Bit();
        r.Ue();  // signed values have the same code lengths
        r.Ue();
        for (unsigned n = r.Ue(); n > 0; --n)
            r.Ue();
    }
    r.Ue();  // reference frames
    r.Bit();
    const size_t sizeAt = r.Pos();
    r.Ue();
    r.Ue();
    const size_t restAt = r.Pos();

    size_t end = rbsp.size() * 8;  // the stop bit: the last 1
    while (end > restAt && !((rbsp[(end - 1) / 8] >> (7 - (end - 1) % 8)) & 1))
        --end;
    BitReader copy(rbsp);
    BitWriter w;
    for (size_t i = 0; i < sizeAt; ++i)
        w.Bit(copy.Bit());
    w.Ue(unsigned((width + 15) / 16 - 1));
    w.Ue(unsigned((height + 15) / 16 - 1));
    copy.Bits(int(restAt - sizeAt));
    for (size_t i = restAt; i + 1 < end; ++i)
        w.Bit(copy.Bit());
    return w.Finish();
}

// Start of the next start code (00 00 01) at or after `from`, or `n`.
size_t NextStartCode(const std::vector<uint8_t>& s, size_t from) {
    for (size_t i = from; i + 2 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i;
    return s.size();
}

}  // namespace

std::vector<uint8_t> WithAnnouncedSize(const std::vector<uint8_t>& au, int width, int height) {
    std::vector<uint8_t> out;
    size_t at = NextStartCode(au, 0);
    out.insert(out.end(), au.begin(), au.begin() + ptrdiff_t(at));
    while (at < au.size()) {
        const size_t payload = at + 3;
        size_t next = NextStartCode(au, payload);
        size_t end = next;
        while (end > payload && au[end - 1] == 0)  // zeros of a four-byte start code
            --end;
        out.insert(out.end(), {0, 0, 1});
        if (end > payload && (au[payload] & 0x1F) == 7) {
            AppendEscaped(out, ResizeSps(Unescape(&au[payload], end - payload), width, height));
        } else {
            out.insert(out.end(), au.begin() + ptrdiff_t(payload), au.begin() + ptrdiff_t(end));
        }
        out.insert(out.end(), au.begin() + ptrdiff_t(end), au.begin() + ptrdiff_t(next));
        at = next;
    }
    return out;
}

}  // namespace enginetest
