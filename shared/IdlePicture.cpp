#include "IdlePicture.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <ffptr/FfmpegPtr.h>

namespace IdlePicture {
namespace {

// libswscale may write a little past the last pixel of a row with its vector code; scratch
// buffers get this much room so that its writes never leave memory we own.
constexpr size_t kSlack = 64;

struct CairoSurfaceFree {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct GObjectFree {
    void operator()(void* o) const { g_object_unref(o); }
};
struct FontFree {
    void operator()(PangoFontDescription* f) const { pango_font_description_free(f); }
};
using Surface = std::unique_ptr<cairo_surface_t, CairoSurfaceFree>;
using Cairo = std::unique_ptr<cairo_t, CairoFree>;
using Layout_ = std::unique_ptr<PangoLayout, GObjectFree>;
using Font = std::unique_ptr<PangoFontDescription, FontFree>;
using ffptr::Sws;

struct TextBox {
    double x, y, width, height;
    double fontSize;
    double grey;
    bool centred;
};

// Draws text into its box, wrapping at the box width and clipped to the box.
void DrawText(cairo_t* cr, const char* text, const TextBox& box) {
    if (box.width <= 0 || box.height <= 0 || box.fontSize <= 0) return;
    cairo_save(cr);
    cairo_rectangle(cr, box.x, box.y, box.width, box.height);
    cairo_clip(cr);
    Layout_ layout(pango_cairo_create_layout(cr));
    Font font(pango_font_description_from_string(kFont));
    pango_font_description_set_absolute_size(font.get(), box.fontSize * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), font.get());
    pango_layout_set_width(layout.get(), static_cast<int>(box.width * PANGO_SCALE));
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD);
    pango_layout_set_alignment(layout.get(), box.centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
    pango_layout_set_text(layout.get(), text, -1);
    cairo_set_source_rgba(cr, box.grey, box.grey, box.grey, 1.0);
    cairo_move_to(cr, box.x, box.y);
    pango_cairo_show_layout(cr, layout.get());
    cairo_restore(cr);
}

// Converts (and scales) packed pixels to YUYV with the fast path of libswscale.
bool Convert(const uint8_t* src, int srcStride, AVPixelFormat srcFormat, int srcW, int srcH,
             uint8_t* dst, int dstW, int dstH) {
    Sws sws(sws_getContext(srcW, srcH, srcFormat, dstW, dstH, AV_PIX_FMT_YUYV422, SWS_FAST_BILINEAR,
                           nullptr, nullptr, nullptr));
    if (!sws) return false;
    const uint8_t* srcPlanes[4] = {src, nullptr, nullptr, nullptr};
    int srcStrides[4] = {srcStride, 0, 0, 0};
    uint8_t* dstPlanes[4] = {dst, nullptr, nullptr, nullptr};
    int dstStrides[4] = {dstW * 2, 0, 0, 0};
    return sws_scale(sws.get(), srcPlanes, srcStrides, 0, srcH, dstPlanes, dstStrides) == dstH;
}

}  // namespace

bool Fits(int width, int height) {
    return width >= 2 && height >= 1 && width % 2 == 0 && width <= 16384 && height <= 16384 &&
           size_t(width) * size_t(height) * 2 <= kMaxBytes;
}

Layout LayoutFor(int w, int h, int a, int b) {
    Layout l;
    l.g = h / 20;
    // The title box is 400 wide whatever the picture size, its bottom at 93% of the height
    // counted from the bottom.
    l.titleX = w * 0.04;
    l.titleHeight = l.g;
    l.titleY = h - h * 0.93 - l.g;
    l.titleWidth = 400;
    l.titleFontSize = 0.8 * l.g;
    // The instruction box: from the bottom, y = h/2 - g - 18 and height g + 18.
    l.textHeight = l.g + 18;
    l.textY = h - (h / 2 - l.g - 18) - l.textHeight;
    l.textFontSize = l.g;
    if (a > 0 && b > 0) {
        float s = static_cast<float>(w * 0.1 / a);
        l.animWidth = static_cast<int>(a * s) & ~1;  // whole YUYV pixel pairs
        l.animHeight = static_cast<int>(b * s);
        l.animX = (w / 2 - l.animWidth / 2) & ~1;
        l.animY = h / 2 - l.animHeight;
    }
    return l;
}

bool DrawStatic(int w, int h, bool appRunning, uint8_t* dst, size_t dstLen) {
    if (!Fits(w, h) || !dst || dstLen < size_t(w) * size_t(h) * 2) return false;
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return false;
    Cairo cr(cairo_create(surface.get()));
    cairo_set_source_rgb(cr.get(), 0, 0, 0);
    cairo_paint(cr.get());
    Layout l = LayoutFor(w, h, 0, 0);
    DrawText(cr.get(), kTitle,
             {l.titleX, l.titleY, l.titleWidth, l.titleHeight, l.titleFontSize, 0.8, false});
    DrawText(cr.get(), appRunning ? kLookingText : kStartAppText,
             {0, double(l.textY), double(w), double(l.textHeight), l.textFontSize, 1.0, true});
    cairo_surface_flush(surface.get());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return false;
    // Cairo keeps 32-bit native words A, R, G, B: bytes B, G, R, A on this little-endian host.
    std::vector<uint8_t> yuyv(size_t(w) * size_t(h) * 2 + kSlack);
    if (!Convert(cairo_image_surface_get_data(surface.get()),
                 cairo_image_surface_get_stride(surface.get()), AV_PIX_FMT_BGRA, w, h, yuyv.data(),
                 w, h))
        return false;
    std::memcpy(dst, yuyv.data(), size_t(w) * size_t(h) * 2);
    return true;
}

void DrawAnimation(const uint8_t* rgba, int a, int b, int w, int h, uint8_t* dst, size_t dstLen) {
    if (!rgba || !dst || a <= 0 || b <= 0 || !Fits(w, h)) return;
    Layout l = LayoutFor(w, h, a, b);
    if (l.animWidth < 2 || l.animHeight < 1) return;
    // Over black: the colour weighted by its alpha.
    std::vector<uint8_t> over(size_t(a) * size_t(b) * 4);
    for (size_t i = 0; i < over.size(); i += 4) {
        unsigned alpha = rgba[i + 3];
        for (int c = 0; c < 3; ++c)
            over[i + c] = uint8_t((rgba[i + c] * alpha + 127) / 255);
        over[i + 3] = 255;
    }
    size_t rowBytes = size_t(l.animWidth) * 2;
    std::vector<uint8_t> scaled(rowBytes * size_t(l.animHeight) + kSlack);
    if (!Convert(over.data(), a * 4, AV_PIX_FMT_RGBA, a, b, scaled.data(), l.animWidth,
                 l.animHeight))
        return;
    // Row by row into the picture, clipped to the picture and to the caller's buffer.
    int colEnd = std::min(l.animX + l.animWidth, w);
    if (l.animX < 0 || colEnd <= l.animX) return;
    size_t copyBytes = size_t(colEnd - l.animX) * 2;
    for (int r = 0; r < l.animHeight; ++r) {
        int y = l.animY + r;
        if (y < 0 || y >= h) continue;
        size_t at = (size_t(y) * size_t(w) + size_t(l.animX)) * 2;
        if (at >= dstLen) break;
        std::memcpy(dst + at, scaled.data() + size_t(r) * rowBytes,
                    std::min(copyBytes, dstLen - at));
    }
}

void FillBlack(uint8_t* dst, size_t len) {
    len &= ~size_t(1);
    if (!dst || len == 0) return;
    dst[0] = 0x00;
    dst[1] = 0x7F;
    // Doubling copies: a pixel loop over a 4K picture costs several times the copy.
    for (size_t done = 2; done < len; done *= 2)
        std::memcpy(dst + done, dst, std::min(done, len - done));
}

}  // namespace IdlePicture
