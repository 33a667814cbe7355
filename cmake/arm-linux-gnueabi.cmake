# Cross build for 32-bit ARM Linux with the soft-float ABI (Debian's armel,
# ARMv5TE and up: the first Raspberry Pi, the A+ and the Zero, whose ARM1176
# core Debian's armhf does not run) with Debian's g++-arm-linux-gnueabi, run
# under qemu-arm on that very core rather than on qemu's default one, which
# would also run instructions the Pi Zero lacks.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CPU_MONITOR_TRIPLET arm-linux-gnueabi)
set(CPU_MONITOR_QEMU qemu-arm -cpu arm1176)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
