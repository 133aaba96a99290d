# Android's libutils (Looper, sp) and liblog as Debian packages them: headers in
# /usr/include/android, libraries in /usr/lib/<triplet>/android. The headers are
# system headers so that their own warnings do not fail our -Werror build.
find_package(Threads REQUIRED)

find_path(ANDROID_PLATFORM_INCLUDE_DIR utils/Looper.h
  PATH_SUFFIXES android REQUIRED)
set(_android_lib_hints
  /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android /usr/lib/android)

foreach(_lib utils log)
  find_library(ANDROID_${_lib}_LIBRARY NAMES ${_lib}
    HINTS ${_android_lib_hints} NO_DEFAULT_PATH REQUIRED)
  # A consumer's find_package(camcfgserver) may include this file again.
  if(NOT TARGET android::${_lib})
    add_library(android::${_lib} SHARED IMPORTED)
    set_target_properties(android::${_lib} PROPERTIES
      IMPORTED_LOCATION ${ANDROID_${_lib}_LIBRARY}
      INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${ANDROID_PLATFORM_INCLUDE_DIR}
      INTERFACE_INCLUDE_DIRECTORIES ${ANDROID_PLATFORM_INCLUDE_DIR})
  endif()
  get_filename_component(_dir ${ANDROID_${_lib}_LIBRARY} DIRECTORY)
  list(APPEND ANDROID_PLATFORM_RPATH ${_dir})
endforeach()
list(REMOVE_DUPLICATES ANDROID_PLATFORM_RPATH)

# The Debian libraries live outside the loader's search path: every binary we
# build finds them through its run path instead of LD_LIBRARY_PATH.
list(APPEND CMAKE_BUILD_RPATH ${ANDROID_PLATFORM_RPATH})
