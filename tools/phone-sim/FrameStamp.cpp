/*
 * Encodes a 24-bit number as 32 cells in a band at the top of the luma plane, and decodes it
 * again. Write paints the band. Read and ReadYuyv both wrap the pixels in a LumaView and share
 * ReadView, which samples the middle of each cell and thresholds it against the two reference
 * cells. ReadView accepts the number only if the six check bits match CheckValue. BandHeight sizes
 * the band for both directions.
 */
#include "FrameStamp.h"

#include <cstring>
#include <ctime>

namespace framestamp {
namespace {

constexpr uint8_t kWhite = 235;
constexpr uint8_t kBlack = 16;
// Reference cells closer than this in mean luma mean there is no stamp.
constexpr int kMinContrast = 64;

// XORs the number's 6-bit groups (shifts 0, 6, 12, 18) into a fixed start value. Only the low
// kCheckBits survive the final mask, so the higher bits carried along by each shift do not matter.
uint32_t CheckValue(uint32_t number) {
    uint32_t c = 0x2A;
    for (int shift = 0; shift < kNumberBits; shift += kCheckBits)
        c ^= (number >> shift);
    return c & ((1u << kCheckBits) - 1);
}

// Cell values in band order: reference white, reference black, number bits, check bits.
bool CellIsWhite(uint32_t number, int cell) {
    if (cell == 0) return true;
    if (cell == 1) return false;
    if (cell < 2 + kNumberBits) return (number >> (kNumberBits - 1 - (cell - 2))) & 1u;
    const int bit = cell - 2 - kNumberBits;
    return (CheckValue(number) >> (kCheckBits - 1 - bit)) & 1u;
}

// Luma samples of one row: `step` bytes apart (1 in a plane, 2 in YUYV).
struct LumaView {
    const uint8_t* data;
    int stride;
    int step;
};

// Mean luma of the middle half of a cell, away from edges blurred by compression.
int CellMean(const LumaView& luma, int width, int band, int cell) {
    const int cellWidth = width / kCells;
    // Example: width 640 gives cells of 20 columns. Cell 3 then samples columns 65 to 74 and, for
    // a band of 60 rows, rows 15 to 44.
    const int x0 = cell * cellWidth + cellWidth / 4;
    const int x1 = x0 + cellWidth / 2;
    const int y0 = band / 4;
    const int y1 = y0 + band / 2;
    long sum = 0;
    long count = 0;
    for (int y = y0; y < y1; ++y) {
        const uint8_t* row = luma.data + static_cast<long>(y) * luma.stride;
        for (int x = x0; x < x1; ++x)
            sum += row[x * luma.step];
        count += x1 - x0;
    }
    return count ? static_cast<int>(sum / count) : 0;
}

std::optional<uint32_t> ReadView(const LumaView& luma, int width, int height) {
    const int band = BandHeight(width, height);
    if (!luma.data || band == 0) return std::nullopt;
    const int white = CellMean(luma, width, band, 0);
    const int black = CellMean(luma, width, band, 1);
    if (white - black < kMinContrast) return std::nullopt;
    // The midpoint of the two references, e.g. 235 and 16 give 125, so each cell is judged against
    // this picture's own levels after compression.
    const int threshold = (white + black) / 2;
    uint32_t number = 0;
    uint32_t check = 0;
    for (int cell = 2; cell < kCells; ++cell) {
        const uint32_t bit = CellMean(luma, width, band, cell) > threshold ? 1u : 0u;
        if (cell < 2 + kNumberBits)
            number = (number << 1) | bit;
        else
            check = (check << 1) | bit;
    }
    if (check != CheckValue(number)) return std::nullopt;
    return number;
}

}  // namespace

int BandHeight(int width, int height) {
    if (width < kMinWidth || height < kMinHeight) return 0;
    // height/12, forced even and at least 8. For example, 720 rows give 60, while 90 rows give 7,
    // then 6, then the minimum 8.
    int band = height / 12;
    band &= ~1;
    return band < 8 ? 8 : band;
}

void Write(uint8_t* luma, int stride, int width, int height, uint32_t number) {
    const int band = BandHeight(width, height);
    if (!luma || band == 0) return;
    number &= kNumberMask;
    const int cellWidth = width / kCells;
    for (int y = 0; y < band; ++y) {
        uint8_t* row = luma + static_cast<long>(y) * stride;
        // The whole row is painted black first, so columns past kCells * cellWidth (when width is
        // not a multiple of 32) stay black.
        std::memset(row, kBlack, static_cast<size_t>(width));
        for (int cell = 0; cell < kCells; ++cell)
            if (CellIsWhite(number, cell))
                std::memset(row + cell * cellWidth, kWhite, static_cast<size_t>(cellWidth));
    }
}

std::optional<uint32_t> Read(const uint8_t* luma, int stride, int width, int height) {
    return ReadView(LumaView{luma, stride, 1}, width, height);
}

std::optional<uint32_t> ReadYuyv(const uint8_t* yuyv, int stride, int width, int height) {
    return ReadView(LumaView{yuyv, stride, 2}, width, height);
}

uint32_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ClockMs(uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec));
}

}  // namespace framestamp
