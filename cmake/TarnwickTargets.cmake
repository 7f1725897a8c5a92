# Helpers that every folder's CMakeLists.txt uses, so that folders stay a few lines long.

function(tw_apply_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# tw_add_subsystem(<folder> [DEPS targets...]): builds tw_<folder> from every .cpp/.c in the folder.
function(tw_add_subsystem folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  add_library(tw_${folder} STATIC ${sources})
  target_include_directories(tw_${folder} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_definitions(tw_${folder} PUBLIC
    TARNWICK_VERSION_TEXT="${PROJECT_VERSION}")
  target_link_libraries(tw_${folder} PUBLIC Threads::Threads ${ARG_DEPS})
  tw_apply_warnings(tw_${folder})
endfunction()
