# What every cross build for a Debian architecture shares: the toolchain file
# of each architecture names its GNU triplet, its processor and its emulator,
# then includes this. The compilers are Debian's g++-TRIPLET, the target's
# libraries are under /usr/TRIPLET, and the results run here under Debian's
# qemu-user.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${CPU_MONITOR_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CPU_MONITOR_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${CPU_MONITOR_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CPU_MONITOR_QEMU} -L /usr/${CPU_MONITOR_TRIPLET})
