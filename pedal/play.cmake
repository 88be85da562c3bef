# What the player plays the pedal with, as a static library orv-pedal links: the MIDI parser,
# bindings, CC throttle, tap tempo and tuner (no I/O), and the MIDI reader thread. Included
# from the top level, so the library stands whether or not the program itself is built.
find_package(PkgConfig REQUIRED)
pkg_check_modules(AUBIO IMPORTED_TARGET aubio)
pkg_check_modules(ALSA IMPORTED_TARGET alsa)

set(pedal_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(orv_pedal_play STATIC ${pedal_dir}/midi.cpp ${pedal_dir}/bindings.cpp ${pedal_dir}/cc_throttle.cpp ${pedal_dir}/tap.cpp
  ${pedal_dir}/tuner.cpp ${pedal_dir}/midi_reader.cpp)
target_include_directories(orv_pedal_play PUBLIC ${pedal_dir})
target_link_libraries(orv_pedal_play PUBLIC orv orv_host_common Threads::Threads)
target_compile_options(orv_pedal_play PRIVATE ${ORV_WARNINGS})
# aubio finds the tuner's pitch; without it the tuner falls back on its own coarse search.
if(AUBIO_FOUND)
  target_link_libraries(orv_pedal_play PRIVATE PkgConfig::AUBIO)
  target_compile_definitions(orv_pedal_play PRIVATE ORV_HAVE_AUBIO)
else()
  message(STATUS "aubio missing: the pedal's tuner uses its own coarse pitch search")
endif()
# ALSA raw MIDI ports for the reader (linked, as orv-live links it); paths work without it.
if(ALSA_FOUND)
  target_link_libraries(orv_pedal_play PRIVATE PkgConfig::ALSA)
  target_compile_definitions(orv_pedal_play PRIVATE ORV_HAVE_ALSA)
else()
  message(STATUS "ALSA development files missing: the pedal's MIDI reader takes paths only")
endif()
