# Cross build for the device: 32-bit ARM (armhf) with Debian's arm-linux-gnueabihf compilers
# and the armhf libraries of multiarch (dpkg --add-architecture armhf; libssl-dev:armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Test binaries run on the build host through user-mode emulation.
find_program(UNSEAL_QEMU_ARM qemu-arm)
if(UNSEAL_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${UNSEAL_QEMU_ARM}")
endif()
# pkg-config must report the armhf libraries, not the build host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# GCC notes, at every std::map or std::vector of a struct passed by value, that GCC 7.1 changed
# how such arguments are passed on ARM. Everything here is built by one compiler, so the note
# says nothing, and it buried CI's log.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
