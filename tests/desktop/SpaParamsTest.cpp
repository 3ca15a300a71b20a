// What the camera node offers PipeWire and what it accepts back as a negotiated format.
#include "desktop/SpaParams.h"

#include <gtest/gtest.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

namespace desktop {
namespace {

// VideoFormats yields one format pod per size, in input order, and ParseVideoFormat reads each one
// back to the same Size.
TEST(SpaParams, EveryListedSizeIsOfferedInOrderAndReadsBack) {
    SpaParams params;
    std::vector<Size> sizes{{1920, 1080}, {1280, 720}, {640, 480}};
    auto formats = params.VideoFormats(sizes);
    ASSERT_EQ(formats.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        auto size = ParseVideoFormat(formats[i]);
        ASSERT_TRUE(size) << i;
        EXPECT_EQ(*size, sizes[i]);
    }
}

TEST(SpaParams, TheListIsBoundedAndFitsItsStore) {
    SpaParams params;
    // 500 sizes exceed kMaxSizes, so the list is cut to that length, and every pod that is kept
    // must still parse.
    std::vector<Size> sizes(500, Size{3840, 2160});
    auto formats = params.VideoFormats(sizes);
    EXPECT_EQ(formats.size(), SpaParams::kMaxSizes);
    for (auto* format : formats)
        EXPECT_TRUE(ParseVideoFormat(format));
}

// A format that is not YUY2 video of a sane size is not taken for the camera's.
TEST(SpaParams, OtherFormatsAreRefused) {
    SpaParams params;
    // Null and the audio format pod are refused, as well as the video cases below.
    EXPECT_FALSE(ParseVideoFormat(nullptr));
    EXPECT_FALSE(ParseVideoFormat(params.AudioFormat()[0]));
    struct Case {
        spa_video_format format;
        uint32_t width, height;
    };
    // RGB, a zero width and a width of 100000 each make ParseVideoFormat return an empty result.
    for (Case c : {Case{SPA_VIDEO_FORMAT_RGB, 640, 480}, Case{SPA_VIDEO_FORMAT_YUY2, 0, 480},
                   Case{SPA_VIDEO_FORMAT_YUY2, 100000, 480}}) {
        uint8_t store[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(store, sizeof store);
        spa_video_info_raw info{};
        info.format = c.format;
        info.size = spa_rectangle{c.width, c.height};
        info.framerate = spa_fraction{30, 1};
        EXPECT_FALSE(ParseVideoFormat(spa_format_video_raw_build(&b, SPA_PARAM_Format, &info)))
            << c.format << " " << c.width << "x" << c.height;
    }
}

TEST(SpaParams, BuffersHoldOnePictureOfTheNegotiatedSize) {
    SpaParams params;
    // Two buffer params come back; the first must fit one YUY2 picture at 2 bytes per pixel: 1920
    // x 1080 x 2 = 4147200 bytes, with rows 3840 bytes apart.
    auto buffers = params.VideoBuffers(Size{1920, 1080});
    ASSERT_EQ(buffers.size(), 2u);
    int32_t size = 0, stride = 0;
    // The test expects the parser to report that both fields, size and stride, were read.
    ASSERT_EQ(spa_pod_parse_object(buffers[0], SPA_TYPE_OBJECT_ParamBuffers, nullptr,
                                   SPA_PARAM_BUFFERS_size, SPA_POD_Int(&size),
                                   SPA_PARAM_BUFFERS_stride, SPA_POD_Int(&stride)),
              2);
    EXPECT_EQ(size, 1920 * 1080 * 2);
    EXPECT_EQ(stride, 1920 * 2);
}

}  // namespace
}  // namespace desktop
