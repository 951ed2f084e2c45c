# Cross-compiles for macOS with zig's clang, which ships the headers and
# the libraries' stubs of macOS: NQ_MACOS_ARCH (x86_64 or aarch64) says for
# which processor. zig must be on PATH. Only compiling and linking is
# checked here; nothing runs.
set(CMAKE_SYSTEM_NAME Darwin)
if(NOT NQ_MACOS_ARCH)
  set(NQ_MACOS_ARCH "$ENV{NQ_MACOS_ARCH}")
endif()
if(NQ_MACOS_ARCH STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
elseif(NQ_MACOS_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
else()
  message(FATAL_ERROR "NQ_MACOS_ARCH must be x86_64 or aarch64, not '${NQ_MACOS_ARCH}'")
endif()
# try_compile reads this file again, in a project of its own.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NQ_MACOS_ARCH)

set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig/ranlib CACHE FILEPATH "")
set(CMAKE_C_FLAGS_INIT "-target ${NQ_MACOS_ARCH}-macos")
set(CMAKE_CXX_FLAGS_INIT "-target ${NQ_MACOS_ARCH}-macos")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-target ${NQ_MACOS_ARCH}-macos")
# Nothing is installed from this build, so no install names are changed.
find_program(CMAKE_INSTALL_NAME_TOOL NAMES true REQUIRED)
# No SDK of Xcode's is looked for: zig brings its own.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")

# The test programs cannot run here: they are not asked for their tests.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
