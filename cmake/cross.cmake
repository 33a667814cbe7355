# Cross build for CPU_MONITOR_ARCH, a target of architectures.txt beside this
# file: Debian's g++-TRIPLET, its binaries run here under qemu-user.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CPU_MONITOR_ARCH)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/architectures.txt arch_line REGEX "^${CPU_MONITOR_ARCH} ")
if(NOT CPU_MONITOR_ARCH OR NOT arch_line)
  message(FATAL_ERROR "CPU_MONITOR_ARCH='${CPU_MONITOR_ARCH}' is none of cmake/architectures.txt")
endif()
string(REPLACE " " ";" arch_words "${arch_line}")
list(GET arch_words 1 triplet)
list(GET arch_words 2 CMAKE_SYSTEM_PROCESSOR)
list(SUBLIST arch_words 4 -1 qemu)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
# The target's libraries, and its loader, are under /usr/TRIPLET.
set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_CROSSCOMPILING_EMULATOR ${qemu} -L ${CMAKE_FIND_ROOT_PATH})
