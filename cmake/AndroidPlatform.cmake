# Android's libutils (Looper, sp) and liblog as Debian packages them: headers in
# /usr/include/android, libraries in /usr/lib/<triplet>/android. The headers are
# system headers so that their own warnings do not fail our -Werror build.
#
# Sets ANDROID_PLATFORM_FOUND. When they are missing it also sets
# ANDROID_PLATFORM_NOT_FOUND_MESSAGE, naming the Debian packages: the project
# stops with it, and the installed package config (find_package(camcfgserver))
# reports it as the reason the package was not found.
find_package(Threads REQUIRED)

find_path(ANDROID_PLATFORM_INCLUDE_DIR utils/Looper.h PATH_SUFFIXES android)
set(_android_lib_hints
  /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android /usr/lib/android)
foreach(_lib utils log)
  find_library(ANDROID_${_lib}_LIBRARY NAMES ${_lib}
    HINTS ${_android_lib_hints} NO_DEFAULT_PATH)
endforeach()

set(_android_missing)
foreach(_var ANDROID_PLATFORM_INCLUDE_DIR ANDROID_utils_LIBRARY ANDROID_log_LIBRARY)
  if(NOT ${_var})
    list(APPEND _android_missing ${_var})
  endif()
endforeach()
if(_android_missing)
  set(ANDROID_PLATFORM_FOUND FALSE)
  list(JOIN _android_missing ", " _android_missing)
  string(CONCAT ANDROID_PLATFORM_NOT_FOUND_MESSAGE
    "Debian's Android libutils and liblog were not found (no ${_android_missing}: "
    "utils/Looper.h under include/android, libutils.so and liblog.so under "
    "lib/${CMAKE_LIBRARY_ARCHITECTURE}/android). Install them with: "
    "apt-get install android-libutils-dev android-liblog-dev")
  return()
endif()
set(ANDROID_PLATFORM_FOUND TRUE)

set(ANDROID_PLATFORM_RPATH)
foreach(_lib utils log)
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
