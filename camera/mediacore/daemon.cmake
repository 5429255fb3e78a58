# The mediacore daemon: start-up, control loop, task control, stream
# buffers and the task bodies. Its logic is the static library
# mediacore_core (tests link it); the program is mediacore.
set(MC_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(mediacore_core STATIC
  ${MC_DIR}/src/state.cpp
  ${MC_DIR}/src/daemon.cpp
  ${MC_DIR}/src/tasks.cpp
  ${MC_DIR}/src/task_runner.cpp
  ${MC_DIR}/src/buffers.cpp
  ${MC_DIR}/src/video_tasks.cpp
  ${MC_DIR}/src/mux_task.cpp
  ${MC_DIR}/src/av_tasks.cpp
  ${MC_DIR}/src/later_hooks.cpp)
target_include_directories(mediacore_core PUBLIC ${MC_DIR}/src)
target_link_libraries(mediacore_core PUBLIC camshared camcore ipnc zelsys mediats mediahw mediasub Threads::Threads)
# ALSA gives the texts of audio read errors (snd_strerror).
find_package(ALSA REQUIRED)
target_link_libraries(mediacore_core PUBLIC ALSA::ALSA)

add_executable(mediacore ${MC_DIR}/src/main.cpp)
target_link_libraries(mediacore PRIVATE mediacore_core)
# mediahw's sensorType is exported for the processes that look it up
set_target_properties(mediacore PROPERTIES ENABLE_EXPORTS ON)

include(${MC_DIR}/tests/tests.cmake OPTIONAL)

if(ZEL_BENCH)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(MC_AVFORMAT REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
  zel_add_benchmark(mediacore_mux_bench SOURCES ${MC_DIR}/bench/mux_bench.cpp ${MC_DIR}/tests/mux_feed.cpp
    LIBS mediacore_core PkgConfig::MC_AVFORMAT ISOLATED)
endif()
