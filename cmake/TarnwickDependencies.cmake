# Every dependency comes from a Debian package (see scripts/setup).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0 gobject-2.0)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo pangocairo)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
# Window capture for video recording: composite pixmaps read through shared memory.
pkg_check_modules(XCB_CAPTURE REQUIRED IMPORTED_TARGET xcb-composite xcb-shm)
# The MP4 writer of video recordings (H.264 through libx264, AAC, MP4).
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libswresample libavutil)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
# The libraries under PortAudio, whose messages the engine routes to the log.
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)

find_library(PORTMIDI_LIBRARY portmidi REQUIRED)
find_library(PORTTIME_LIBRARY porttime)
find_path(PORTMIDI_INCLUDE_DIR portmidi.h REQUIRED)
add_library(tw_portmidi INTERFACE)
target_include_directories(tw_portmidi INTERFACE ${PORTMIDI_INCLUDE_DIR})
target_link_libraries(tw_portmidi INTERFACE ${PORTMIDI_LIBRARY})
if(PORTTIME_LIBRARY)
  target_link_libraries(tw_portmidi INTERFACE ${PORTTIME_LIBRARY})
endif()

if(TARNWICK_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TARNWICK_BUILD_BENCH OR TARNWICK_BUILD_TESTS)
  find_package(benchmark REQUIRED)
endif()

# Loudness reference for the mastering meters' tests only.
if(TARNWICK_BUILD_TESTS)
  pkg_check_modules(EBUR128 IMPORTED_TARGET libebur128)
endif()

# The MIDI files the exports write are read back by libsmf in the tests and timed against it
# in the benchmark.
if(TARNWICK_BUILD_TESTS OR TARNWICK_BUILD_BENCH)
  pkg_check_modules(SMF REQUIRED IMPORTED_TARGET smf)
endif()

# Reference time-stretcher for the warp renderer's benchmark only (which the test build compiles
# too).
if(TARNWICK_BUILD_BENCH OR TARNWICK_BUILD_TESTS)
  pkg_check_modules(RUBBERBAND IMPORTED_TARGET rubberband)
endif()
