# nqpack_add_table(<out-var> SOURCE <file> [WORDS] [DESTINATION <dir>])
#
# Converts the number text file <file> into its table at build time, with
# nqpack (one byte for each number) or, with WORDS, nqwpack (one 16-bit word,
# least significant byte first). The programs write the table next to their
# input, so the input is copied first into <dir> (relative to the current
# binary directory, which is the default), as STEM.NQT; the table is
# <dir>/STEM.NQB, STEM being the name of <file> without its last extension,
# and its full path is stored in <out-var>. Make a target depend on it:
#
#   nqpack_add_table(sine SOURCE tables/SINE.NQT)
#   add_custom_target(tables ALL DEPENDS ${sine})
#
# The table is rebuilt when <file> or the program changes. A conversion that
# fails fails the build, with the program's message; an existing table is
# then left as it was.
include_guard(GLOBAL)

function(nqpack_add_table out_var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "WORDS" "SOURCE;DESTINATION" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "nqpack_add_table: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCE)
    message(FATAL_ERROR "nqpack_add_table: SOURCE <file> is required")
  endif()
  cmake_path(ABSOLUTE_PATH arg_SOURCE BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
    NORMALIZE OUTPUT_VARIABLE source)
  if(arg_DESTINATION)
    cmake_path(ABSOLUTE_PATH arg_DESTINATION BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      NORMALIZE OUTPUT_VARIABLE destination)
  else()
    set(destination "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  cmake_path(GET source STEM LAST_ONLY stem)
  if(arg_WORDS)
    set(program nqpack::nqwpack)
  else()
    set(program nqpack::nqpack)
  endif()

  set(staged "${destination}/${stem}.NQT")
  set(table "${destination}/${stem}.NQB")
  # A source that is already where it would be staged is converted in place.
  set(copy "")
  set(byproducts "")
  if(NOT staged STREQUAL source)
    set(copy COMMAND "${CMAKE_COMMAND}" -E copy "${source}" "${staged}")
    set(byproducts BYPRODUCTS "${staged}")
  endif()
  set(convert "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/nqpack-convert.cmake")
  file(MAKE_DIRECTORY "${destination}")
  add_custom_command(
    OUTPUT "${table}"
    ${byproducts}
    ${copy}
    COMMAND "${CMAKE_COMMAND}" "-DNQPACK_PROGRAM=$<TARGET_FILE:${program}>"
      "-DNQPACK_STEM=${stem}" "-DNQPACK_SOURCE=${source}" -P "${convert}"
    WORKING_DIRECTORY "${destination}"
    DEPENDS "${source}" "$<TARGET_FILE:${program}>" "${convert}"
    COMMENT "Converting ${arg_SOURCE} into ${stem}.NQB"
    VERBATIM)
  set(${out_var} "${table}" PARENT_SCOPE)
endfunction()
