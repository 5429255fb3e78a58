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
# Byte code on the shared records. The process's log category (cat) and the
# SysTick read of the telemetry packet come from the program that links it,
# as libcamcore provides them in the daemon: the library links no camcore,
# its tests and benchmark link camcore as that program.
target_include_directories(mediats PRIVATE $<TARGET_PROPERTY:camcore,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(mediats PUBLIC camcommon zlog)

zel_add_gtest(mediats_test
  SOURCES
    ${MEDIATS_DIR}/tests/ts_layout_test.cpp
    ${MEDIATS_DIR}/tests/telemetry_test.cpp
    ${MEDIATS_DIR}/tests/video_params_test.cpp
    ${MEDIATS_DIR}/tests/stream_buffers_test.cpp
    ${MEDIATS_DIR}/tests/es2ts_test.cpp
    ${MEDIATS_DIR}/tests/ts_logging.cpp
  LIBS mediats camcore)
# encoder and decoder runs: their own share of the processors
zel_add_gtest(mediats_ffmpeg_test
  SOURCES
    ${MEDIATS_DIR}/tests/es2ts_ffmpeg_test.cpp
    ${MEDIATS_DIR}/tests/ts_logging.cpp
  LIBS mediats camcore zelsys PROCESSORS 2)

zel_add_benchmark(mediats_es2ts_bench SOURCES ${MEDIATS_DIR}/bench/es2ts_bench.cpp LIBS mediats camcore)
