# mediats: the capture daemon's transport-stream layout, telemetry packet,
# video parameters, stream buffer sizes and the video packetiser. Included
# from camera/mediacore/CMakeLists.txt.
set(MEDIATS_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(mediats STATIC
  ${MEDIATS_DIR}/ts_layout.cpp
  ${MEDIATS_DIR}/telemetry.cpp
  ${MEDIATS_DIR}/video_params.cpp
  ${MEDIATS_DIR}/stream_buffers.cpp
  ${MEDIATS_DIR}/es2ts.cpp)
target_include_directories(mediats PUBLIC ${MEDIATS_DIR}/include)
target_link_libraries(mediats PUBLIC camshared camcore)

zel_add_gtest(mediats_test
  SOURCES
    ${MEDIATS_DIR}/tests/ts_layout_test.cpp
    ${MEDIATS_DIR}/tests/telemetry_test.cpp
    ${MEDIATS_DIR}/tests/video_params_test.cpp
    ${MEDIATS_DIR}/tests/stream_buffers_test.cpp
    ${MEDIATS_DIR}/tests/es2ts_test.cpp
    ${MEDIATS_DIR}/tests/ts_logging.cpp
  LIBS mediats)
zel_add_gtest(mediats_ffmpeg_test
  SOURCES
    ${MEDIATS_DIR}/tests/es2ts_ffmpeg_test.cpp
    ${MEDIATS_DIR}/tests/ts_logging.cpp
  LIBS mediats zelsys)

zel_add_benchmark(mediats_es2ts_bench SOURCES ${MEDIATS_DIR}/bench/es2ts_bench.cpp LIBS mediats)
