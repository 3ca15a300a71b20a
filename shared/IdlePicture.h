// Drawing of the idle picture the camera shows while no phone streams: a black picture with the
// product name at the top left, the animation in the middle and one line of instruction under it,
// all in YUYV 4:2:2 (rows top-down, stride width x 2).
#pragma once

#include <cstddef>
#include <cstdint>

namespace IdlePicture {

inline constexpr const char* kTitle = "Tovra Webcam";
inline constexpr const char* kLookingText = "Looking for the phone";
inline constexpr const char* kStartAppText = "Please start Tovra Webcam Server";
inline constexpr const char* kFont = "Lucida Grande";

// The largest picture drawn: 3840 x 2160 in YUYV.
inline constexpr size_t kMaxBytes = size_t{3840} * 2160 * 2;

// Where everything goes, in top-down pixel coordinates.
struct Layout {
    int g = 0;  // height / 20: the text line unit
    double titleX = 0, titleY = 0, titleWidth = 0, titleHeight = 0, titleFontSize = 0;
    int textY = 0, textHeight = 0;  // the instruction spans the full width
    double textFontSize = 0;
    int animX = 0, animY = 0, animWidth = 0, animHeight = 0;  // animation target rectangle
};

// True for sizes that can be drawn: even width (YUYV pairs), at most kMaxBytes.
bool Fits(int width, int height);

// Geometry for a picture of width x height and an animation of animWidth x animHeight.
Layout LayoutFor(int width, int height, int animWidth, int animHeight);

// Draws background and texts into dst as YUYV. False (dst untouched) when the size does not fit
// or drawing fails.
bool DrawStatic(int width, int height, bool appRunning, uint8_t* dst, size_t dstLen);

// Composes one RGBA animation frame (animWidth x animHeight) over black, scales it to a tenth of
// the picture's width and writes it at its place into the YUYV picture dst of width x height.
// Writes only inside dst[0, dstLen), whatever the sizes say.
void DrawAnimation(const uint8_t* rgba, int animWidth, int animHeight, int width, int height,
                   uint8_t* dst, size_t dstLen);

// Fills dst with black YUYV (Y 0, U and V 127) over len rounded down to whole pixels.
void FillBlack(uint8_t* dst, size_t len);

// The frame showing at time tMs when the animation loops from time 0: the first whose end time
// (`endMs`, ascending) is at least the phase. Frames must not be empty.
template <typename Frames>
size_t FrameAt(const Frames& frames, uint32_t tMs) {
    uint32_t loop = frames.back().endMs;
    uint32_t phase = loop ? tMs % loop : 0;
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i].endMs >= phase) return i;
    return frames.size() - 1;
}

}  // namespace IdlePicture
