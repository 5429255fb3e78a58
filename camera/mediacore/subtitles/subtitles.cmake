# mediasub: the subtitle display set of the recording (DVB subtitles on PID
# 0x0103), its region updates and the two bitmap fonts.
set(MEDIASUB_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(mediasub STATIC
  ${MEDIASUB_DIR}/display_set.cpp
  ${MEDIASUB_DIR}/region_updates.cpp
  ${MEDIASUB_DIR}/id_text.cpp
  ${MEDIASUB_DIR}/glyph_art.cpp)
target_include_directories(mediasub PUBLIC ${MEDIASUB_DIR}/include)
target_link_libraries(mediasub PUBLIC camshared zelsys zlog Threads::Threads)

# Writes hdFont.bmp and sdFont.bmp; its output is committed in fonts/.
add_executable(mediasub_mkfont ${MEDIASUB_DIR}/tools/mkfont.cpp)
target_link_libraries(mediasub_mkfont PRIVATE mediasub)

install(FILES ${MEDIASUB_DIR}/fonts/hdFont.bmp ${MEDIASUB_DIR}/fonts/sdFont.bmp DESTINATION share/fonts)

zel_add_gtest(mediasub_test
  SOURCES ${MEDIASUB_DIR}/tests/sub_fixture.cpp
          ${MEDIASUB_DIR}/tests/display_set_test.cpp
          ${MEDIASUB_DIR}/tests/region_updates_test.cpp
          ${MEDIASUB_DIR}/tests/id_text_test.cpp
  LIBS mediasub)
if(TARGET mediasub_test)
  target_compile_definitions(mediasub_test PRIVATE MEDIASUB_FONT_DIR="${MEDIASUB_DIR}/fonts")
  target_include_directories(mediasub_test PRIVATE ${MEDIASUB_DIR})
endif()

# encoder and overlay runs: their own share of the processors
zel_add_gtest(mediasub_ffmpeg_test
  SOURCES ${MEDIASUB_DIR}/tests/sub_fixture.cpp ${MEDIASUB_DIR}/tests/ffmpeg_test.cpp
  LIBS mediasub TIMEOUT 120 PROCESSORS 2)
if(TARGET mediasub_ffmpeg_test)
  target_compile_definitions(mediasub_ffmpeg_test PRIVATE MEDIASUB_FONT_DIR="${MEDIASUB_DIR}/fonts")
  target_include_directories(mediasub_ffmpeg_test PRIVATE ${MEDIASUB_DIR})
endif()

zel_add_fuzzer(fuzz_subtitles SOURCES ${MEDIASUB_DIR}/fuzz_subtitles.cpp LIBS mediasub)
