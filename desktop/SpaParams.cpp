/*
 * Builds the SPA pods the nodes hand to PipeWire and reads a negotiated video format back. Every
 * builder method starts writing at the beginning of store_, so the pods from one call stay valid
 * only until the next call on the same object. VideoFormats makes one YUY2 30 fps EnumFormat per
 * size, VideoBuffers makes the buffer and header-meta requirements for one size, and AudioFormat
 * makes the mono float format.
 */
#include "SpaParams.h"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

namespace desktop {

std::vector<const spa_pod*> SpaParams::VideoFormats(const std::vector<Size>& sizes) {
    spa_pod_builder b = SPA_POD_BUILDER_INIT(store_.data(), uint32_t(store_.size()));
    std::vector<const spa_pod*> params;
    for (const Size& size : sizes) {
        // Sizes beyond kMaxSizes are dropped.
        if (params.size() == kMaxSizes) break;
        spa_video_info_raw info{};
        info.format = SPA_VIDEO_FORMAT_YUY2;
        info.size = spa_rectangle{uint32_t(size.width), uint32_t(size.height)};
        info.framerate = spa_fraction{30, 1};
        // A pod that does not fit in the store comes back null and is left out, so the result can
        // be shorter than sizes.
        if (auto* pod = spa_format_video_raw_build(&b, SPA_PARAM_EnumFormat, &info))
            params.push_back(pod);
    }
    return params;
}

std::vector<const spa_pod*> SpaParams::VideoBuffers(Size size) {
    spa_pod_builder b = SPA_POD_BUILDER_INIT(store_.data(), uint32_t(store_.size()));
    // YUY2 takes two bytes per pixel, e.g. 1280×720 gives a stride of 2560 and a buffer of
    // 1,843,200 bytes.
    const int stride = size.width * 2;
    // A bitmask that lets the consumer choose memfd or plain memory.
    const int data_types = (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr);
    std::vector<const spa_pod*> params;
    params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * size.height), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(data_types))));
    params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
        SPA_POD_Int(int(sizeof(spa_meta_header))))));
    return params;
}

std::vector<const spa_pod*> SpaParams::AudioFormat() {
    spa_pod_builder b = SPA_POD_BUILDER_INIT(store_.data(), uint32_t(store_.size()));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = 48000;
    info.channels = 1;
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    return {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
}

std::optional<Size> ParseVideoFormat(const spa_pod* format) {
    uint32_t media_type = 0, media_subtype = 0;
    if (format == nullptr || spa_format_parse(format, &media_type, &media_subtype) < 0 ||
        media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw)
        return std::nullopt;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(format, &info) < 0 || info.format != SPA_VIDEO_FORMAT_YUY2)
        return std::nullopt;
    // Rejects zero or more than 16384 per side. At the limit, stride × height is 32768 × 16384 =
    // 536,870,912, which still fits the int used in VideoBuffers.
    if (info.size.width == 0 || info.size.height == 0 || info.size.width > 16384 ||
        info.size.height > 16384)
        return std::nullopt;
    return Size{int(info.size.width), int(info.size.height)};
}

}  // namespace desktop
