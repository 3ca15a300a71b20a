# The idle picture (cairo and pango for drawing, libswscale for YUYV) and the reader's picture
# reading, which draws it.
pkg_check_modules(TOVRA_IDLE_DEPS REQUIRED IMPORTED_TARGET cairo pangocairo libswscale libavutil)
add_library(tovra_idle STATIC IdlePicture.cpp)
target_link_libraries(tovra_idle PRIVATE tovra_ffptr PkgConfig::TOVRA_IDLE_DEPS)

target_sources(tovra_segment_reader PRIVATE FillVideoBuffer.cpp)
target_link_libraries(tovra_segment_reader PUBLIC tovra_idle tovra_gif)
