# Helpers that every folder's CMakeLists.txt uses, so that folders stay a few lines long.

function(tw_apply_warnings target)
  # Deleting an incomplete type skips its destructor: never a warning to let pass.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror=delete-incomplete)
  # Third-party headers come in as system headers and cannot fail it. A library function marked
  # deprecated by an update of its system package is reported at our call and stays a warning.
  if(TARNWICK_WERROR)
    target_compile_options(${target} PRIVATE -Werror -Wno-error=deprecated-declarations)
  endif()
endfunction()

# tw_add_subsystem(<name> [EXCLUDE regex...] [DEPS targets...]): builds tw_<name> from the
# .cpp/.c files of the current folder and its subfolders (a library's subfolders group its
# subjects), leaving out paths that match an EXCLUDE pattern. A folder of headers only gives an
# interface library.
function(tw_add_subsystem name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  if(NOT sources)
    add_library(tw_${name} INTERFACE)
    target_include_directories(tw_${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(tw_${name} INTERFACE Threads::Threads ${ARG_DEPS})
    return()
  endif()
  add_library(tw_${name} STATIC ${sources})
  target_include_directories(tw_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_definitions(tw_${name} PUBLIC
    TARNWICK_VERSION_TEXT="${PROJECT_VERSION}")
  target_link_libraries(tw_${name} PUBLIC Threads::Threads ${ARG_DEPS})
  tw_apply_warnings(tw_${name})
endfunction()
