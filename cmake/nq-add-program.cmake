# nq_add_program(TARGET [STATIC] [OWN_ARENA] [FAULTS] SOURCE...): a program of
# the build command from SOURCE... (its main, and any source of its own), made as the system built for
# makes its programs, so that a test build of a program is made as the
# shipped ones are; with FAULTS, over the build command of the test seam
# (nq_command_faults, src/os/faults.hpp):
# - Linux, the BSDs and Windows: linked as NQ_STATIC says (CMakeLists.txt),
#   or fully statically with STATIC, and otherwise with the C++ and compiler
#   run-time libraries linked in where the toolchain can; on Windows with no link time in the header, so
#   that the same sources link to the same bytes, for Windows Vista or later,
#   and with the application manifest (long paths, the systems it is made
#   for).
# - macOS: against the system's own libraries, as every program there is,
#   since macOS has no static C library and its C++ library is the
#   system's.
# - MS-DOS: on the runtime of src/os/dos, with its start-up code and its free
#   store (OWN_ARENA: SOURCE... bring their own), linked to TARGET.elf by the
#   rule of cmake/toolchains/dos-i386.cmake, checked for a start-up path that
#   an 8086 can run, and copied out as the image TARGET.COM (in capitals)
#   beside it.
include_guard(GLOBAL)

if(NQ_DOS)
  find_program(NQ_OBJDUMP NAMES objdump REQUIRED)
endif()

# Whether the toolchain links the C++ and compiler run-time libraries in:
# GNU's and LLVM's drivers on Linux and the BSDs do; Apple's stops.
if(NOT NQ_DOS AND NOT APPLE AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-static-libstdc++;-static-libgcc" NQ_LINKS_RUNTIME_IN)
endif()

function(nq_add_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "STATIC;OWN_ARENA;FAULTS" "" "")
  add_executable(${target} ${arg_UNPARSED_ARGUMENTS})
  set_target_properties(${target} PROPERTIES CXX_CLANG_TIDY "${nq_tidy}")
  if(NQ_DOS)
    set(dos ${PROJECT_SOURCE_DIR}/src/os/dos)
    # The start-up code first, so that it begins the image at 100h.
    target_link_libraries(${target} PRIVATE nq_dos_start nq_warnings
      nq_command nq_dos_runtime)
    if(NOT arg_OWN_ARENA)
      target_link_libraries(${target} PRIVATE nq_dos_arena)
    endif()
    set_target_properties(${target} PROPERTIES
      SUFFIX .elf
      LINK_DEPENDS ${dos}/com.ld)
    get_target_property(directory ${target} RUNTIME_OUTPUT_DIRECTORY)
    if(NOT directory)
      set(directory ${CMAKE_CURRENT_BINARY_DIR})
    endif()
    string(TOUPPER ${target} name)
    set(com ${directory}/${name}.COM)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${NQ_OBJDUMP}
              -DPROGRAM=$<TARGET_FILE:${target}>
              -P ${dos}/check_8086.cmake
      COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${target}> ${com}
      BYPRODUCTS ${com}
      VERBATIM)
    return()
  endif()

  set(command nq_command)
  if(arg_FAULTS)
    set(command nq_command_faults)
  endif()
  target_link_libraries(${target} PRIVATE ${command} nq_warnings nq_sanitizers)
  if(NQ_SANITIZE OR NQ_FUZZ OR APPLE)
    # The sanitizers' run-time libraries are shared ones.
  elseif(NQ_STATIC OR arg_STATIC)
    target_link_options(${target} PRIVATE -static)
  elseif(NQ_LINKS_RUNTIME_IN)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  if(WIN32)
    target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp)
    # Windows Vista and later, as the calls that the programs make need
    # (GetFinalPathNameByHandleW, SetFileInformationByHandle and others): an
    # older system refuses to start them instead of failing as it loads them.
    target_link_options(${target} PRIVATE
      -Wl,--major-subsystem-version,6,--minor-subsystem-version,0
      -Wl,--major-os-version,6,--minor-os-version,0)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/os/windows/os_windows.rc)
  endif()
endfunction()
