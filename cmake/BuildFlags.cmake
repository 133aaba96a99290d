# -Werror, and the undefined-symbol check that sanitizers rule out.

# -Werror for the project's own builds; a parent project or a packager keeps
# its own choice, and -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF (or cmake
# --compile-no-warning-as-error) turns it off here too.
if(PROJECT_IS_TOP_LEVEL AND NOT DEFINED CMAKE_COMPILE_WARNING_AS_ERROR)
  set(CMAKE_COMPILE_WARNING_AS_ERROR ON)
endif()

# Whether any sanitizer is in the build: ours, or one the builder asked for in
# the flags. Sanitized shared objects leave the runtime's symbols to the
# executable that loads them, so they cannot be linked with --no-undefined.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _camcfg_config)
set(_camcfg_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_camcfg_config}} ${CMAKE_SHARED_LINKER_FLAGS}")
if(CAMCFG_SANITIZE OR CAMCFG_TSAN OR _camcfg_flags MATCHES "-fsanitize=")
  set(CAMCFG_SANITIZER_IN_USE ON)
else()
  set(CAMCFG_SANITIZER_IN_USE OFF)
endif()

# camcfg_no_undefined(target): every symbol of the shared object must resolve
# at link time, unless a sanitizer is in use.
function(camcfg_no_undefined target)
  if(NOT CAMCFG_SANITIZER_IN_USE)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# GCC's own advice: its sanitizers make -Wmaybe-uninitialized report false
# positives (in libstdc++'s <regex> and <functional>, here), so that warning
# cannot be an error in a sanitized g++ build.
if(CAMCFG_SANITIZER_IN_USE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized)
endif()
