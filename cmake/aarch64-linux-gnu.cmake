# Cross build for arm64 (aarch64) with Debian's cross compiler and the arm64
# multiarch packages (android-libutils-dev:arm64, libgtest-dev:arm64, ...);
# tools/arm64.sh sets it up and runs the suite under qemu-user.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DCAMCFG_QEMU_LD_PREFIX=OVERLAY ...
#
# CAMCFG_QEMU_LD_PREFIX: the directory qemu looks in before the root for the
# files the programs open (qemu-aarch64-static -L); it holds what cannot be
# installed for both architectures at once (p7zip's 7z.so, which arm64
# libbacktrace needs).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

set(CAMCFG_QEMU_LD_PREFIX "" CACHE PATH "Prefix qemu-aarch64 looks in first for the programs' files")
if(CAMCFG_QEMU_LD_PREFIX)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L ${CAMCFG_QEMU_LD_PREFIX})
  # The linker follows the Android libraries' own dependencies (libbacktrace
  # needs 7z.so) into the prefix.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${CAMCFG_QEMU_LD_PREFIX}/usr/lib/p7zip")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${CAMCFG_QEMU_LD_PREFIX}/usr/lib/p7zip")
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
endif()
