# Builds for x86-64 Linux (Debian's amd64) with Debian's compiler for it by
# its full name, so that the release's amd64 downloads are built alike on
# every build machine (on another one, from package g++-x86-64-linux-gnu).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER x86_64-linux-gnu-g++)
