# Cross-compiles for aarch64 Linux with clang, against the libraries of
# Debian's g++-aarch64-linux-gnu. clang rather than g++, so that the reader's
# portable fast path, which is what runs on a processor without SSE2, gets
# clang's warnings too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tests, linked statically, run under qemu-user, and so do the programs
# they start.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
