# Cross-build for the box: 32-bit ARMv7 hard-float (Debian armhf), built with
# Debian's arm-linux-gnueabihf cross compiler against the armhf multiarch
# libraries in /usr/lib/arm-linux-gnueabihf (dpkg --add-architecture armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(PELRIN_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${PELRIN_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PELRIN_TRIPLE}-g++)
# The console is embedded by an .S file of .incbin lines; the cross gcc
# drives the cross assembler for it.
set(CMAKE_ASM_COMPILER ${PELRIN_TRIPLE}-gcc)
set(CMAKE_LIBRARY_ARCHITECTURE ${PELRIN_TRIPLE})

# Libraries and headers come from the multiarch folders of the host root, not
# from a separate sysroot: search only the armhf ones, never the build
# machine's.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# re2 and libxcrypt are found through pkg-config: point it at the armhf .pc
# files only (the arch-independent ones in /usr/share stay visible).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${PELRIN_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The Armada 385 is a dual Cortex-A9: tune for it but keep Debian's armhf
# baseline (ARMv7-A, VFPv3-D16, Thumb-2) so the binary runs on any armhf box.
# -Wno-psabi: the notes about the GCC 7.1 argument-passing change concern
# mixing objects of old and new compilers, which this build never does.
set(CMAKE_C_FLAGS_INIT "-mtune=cortex-a9 -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-mtune=cortex-a9 -Wno-psabi")
# Debian's own optimisation level: -O3 is larger on a box with 1 GB and makes
# g++ 12 report false -Wrestrict overlaps inside std::string (GCC PR 105651).
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")

# ctest runs the test binaries through user-mode emulation.
find_program(PELRIN_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(PELRIN_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELRIN_QEMU_ARM})
endif()
