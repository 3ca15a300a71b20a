// tovra-idle-snapshot: attaches to the segment as the camera assistant does and saves the picture
// its reader would send now (application picture, idle picture or black) as PNG.
#include <cairo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <ffptr/FfmpegPtr.h>

#include "common/ClockAndErrors.h"
#include "shared/CSharedMem.h"

namespace {

// Receives errors from the shared code through SetErrorSink; a null description prints as an empty
// message.
void PrintError(const char* desc) {
    std::fprintf(stderr, "tovra-idle-snapshot: %s\n", desc ? desc : "");
}

int Usage() {
    std::fprintf(stderr,
                 "usage: tovra-idle-snapshot [--size WxH] [--pretend-app] OUT.png\n"
                 "  --size WxH     switch the camera format first, as a camera client would\n"
                 "  --pretend-app  mark the application as running while taking the picture\n"
                 "                 (for pictures of a private segment, see TOVRA_SEGMENT)\n");
    return 2;
}

// Converts the packed YUYV picture to BGRA straight into a cairo RGB24 surface, whose 32-bit
// native-endian pixels lie as B, G, R, unused on a little-endian host. Both sizes match, so
// SWS_POINT does no real scaling.
bool SavePng(const std::vector<uint8_t>& yuyv, int w, int h, const char* path) {
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h), cairo_surface_destroy);
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return false;
    ffptr::Sws sws(sws_getContext(w, h, AV_PIX_FMT_YUYV422, w, h, AV_PIX_FMT_BGRA, SWS_POINT,
                                  nullptr, nullptr, nullptr));
    if (!sws) return false;
    const uint8_t* src[4] = {yuyv.data()};
    // YUYV holds two bytes per pixel, so a 640-pixel row is 1280 bytes.
    int srcStride[4] = {w * 2};
    uint8_t* dst[4] = {cairo_image_surface_get_data(surface.get())};
    int dstStride[4] = {cairo_image_surface_get_stride(surface.get())};
    sws_scale(sws.get(), src, srcStride, 0, h, dst, dstStride);
    // cairo must be told that its pixel data was written directly before it reads that data for
    // the PNG.
    cairo_surface_mark_dirty(surface.get());
    return cairo_surface_write_to_png(surface.get(), path) == CAIRO_STATUS_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    SetErrorSink(&PrintError);
    int width = 0, height = 0;
    bool pretendApp = false;
    const char* out = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A size not in WxH form, or outside 1x1 to 3840x2160, gets the usage text.
        if (a == "--size" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width <= 0 ||
                height <= 0 || width > 3840 || height > 2160)
                return Usage();
        } else if (a == "--pretend-app") {
            pretendApp = true;
        } else if (!out && a[0] != '-') {
            out = argv[i];
        } else {
            return Usage();
        }
    }
    if (!out) return Usage();

    CSharedMem mem(0);
    if (!mem.Initialize()) {
        std::fprintf(stderr, "tovra-idle-snapshot: cannot attach to the segment\n");
        return 1;
    }
    // The format is set before it is read back, so the picture uses the new size just as a
    // client's switch would.
    if (width) mem.SetCurrentVideoFormat(unsigned(width), height);
    CamSharedMem::VideoFormat f = mem.GetCurrentVideoFormat();
    if (f.width <= 0 || f.height <= 0 || f.width > 3840 || f.height > 2160) {
        std::fprintf(stderr, "tovra-idle-snapshot: current format %dx%d is not drawable\n", f.width,
                     f.height);
        return 1;
    }
    CamSharedMem::Segment* seg = mem.GetSegment();
    // The flag's former value is restored afterwards rather than cleared, so an application that
    // is running is not marked as stopped.
    bool wasRunning = CamSharedMem::LoadFlag(seg->appRunning);
    if (pretendApp) CamSharedMem::StoreFlag(seg->appRunning, true);
    // Two bytes per pixel, counted in size_t: 3840x2160 gives 16,588,800 bytes, which also fits
    // the unsigned passed below.
    std::vector<uint8_t> picture(size_t(f.width) * size_t(f.height) * 2);
    bool ok = mem.FillVideoBuffer(picture.data(), unsigned(picture.size()), nullptr);
    if (pretendApp) CamSharedMem::StoreFlag(seg->appRunning, wasRunning);
    // A failed fill is reported but is not fatal: the buffer is saved as it stands.
    if (!ok) std::fprintf(stderr, "tovra-idle-snapshot: no picture in time; saving the buffer\n");
    if (!SavePng(picture, f.width, f.height, out)) {
        std::fprintf(stderr, "tovra-idle-snapshot: cannot write %s\n", out);
        return 1;
    }
    std::printf("%s: %dx%d\n", out, f.width, f.height);
    return 0;
}
