# Cross build for CPU_MONITOR_ARCH, a target of architectures.txt beside this
# file: Debian's g++-TRIPLET, its binaries run under the file's qemu-user line.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CPU_MONITOR_ARCH)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/architectures.txt arch_line REGEX "^${CPU_MONITOR_ARCH} ")
if(NOT CPU_MONITOR_ARCH OR NOT arch_line)
  message(FATAL_ERROR "CPU_MONITOR_ARCH='${CPU_MONITOR_ARCH}' is none of cmake/architectures.txt")
endif()
string(REPLACE " " ";" arch_words "${arch_line}")
list(GET arch_words 1 triplet)
list(GET arch_words 2 CMAKE_SYSTEM_PROCESSOR)
list(SUBLIST arch_words 4 -1 CMAKE_CROSSCOMPILING_EMULATOR)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
