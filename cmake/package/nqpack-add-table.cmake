# nqpack_add_table(<out-var> SOURCE <file> [WORDS] [DESTINATION <dir>]
#                  [HEADER <name>])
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
# With HEADER, the table is also made into the C and C++ header
# <dir>/<name>.h (nqpack-header.cmake says what it declares), and <out-var>
# holds both; in a target's sources, they are built before it:
#
#   nqpack_add_table(sine SOURCE tables/SINE.NQT HEADER sine)
#   add_executable(player main.c ${sine})
#   target_include_directories(player PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
#
# The table and its header are made again when <file> or the program
# changes. A conversion that fails fails the build, with the program's
# message; an existing table and header are then left as they were. Two
# tables may not be made at one place: the second is refused when the
# project is configured.
include_guard(GLOBAL)

function(nqpack_add_table out_var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "WORDS" "SOURCE;DESTINATION;HEADER" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "nqpack_add_table: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCE)
    message(FATAL_ERROR "nqpack_add_table: SOURCE <file> is required")
  endif()
  if(DEFINED arg_HEADER AND NOT arg_HEADER MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "nqpack_add_table: HEADER ${arg_HEADER}: the name of the array "
      "must be a C identifier (letters, digits and _, not first a digit)")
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
  set(outputs "${table}")
  if(DEFINED arg_HEADER)
    set(header "${destination}/${arg_HEADER}.h")
    list(APPEND outputs "${header}")
  endif()
  # One rule for each file made: a second table of the same stem in the same
  # directory would overwrite the first, which CMake's generators each meet
  # in their own way (an error about a .rule file, or one of the two built).
  foreach(output IN LISTS outputs)
    string(MD5 key "${output}")
    get_property(earlier GLOBAL PROPERTY nqpack_made_${key})
    if(earlier)
      if(arg_DESTINATION)
        set(hint "another DESTINATION")
      else()
        set(hint "a DESTINATION")
      endif()
      message(FATAL_ERROR "nqpack_add_table: ${arg_SOURCE} would make ${output}, which "
        "${earlier} makes already. Give one of the two ${hint} of its own, as in\n"
        "  nqpack_add_table(${out_var} SOURCE ${arg_SOURCE} DESTINATION <dir>)")
    endif()
    set_property(GLOBAL PROPERTY nqpack_made_${key} "${source}")
  endforeach()
  # A source that is already where it would be staged is converted in place.
  set(copy "")
  set(byproducts "")
  if(NOT staged STREQUAL source)
    set(copy COMMAND "${CMAKE_COMMAND}" -E copy "${source}" "${staged}")
    set(byproducts BYPRODUCTS "${staged}")
  endif()
  set(convert "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/nqpack-convert.cmake")
  set(scripts "${convert}")
  set(comment "Converting ${arg_SOURCE} into ${stem}.NQB")
  # The header is made in the same rule, once the conversion succeeded: a
  # conversion that fails leaves it as it was.
  set(make_header "")
  if(DEFINED arg_HEADER)
    set(header_script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/nqpack-header.cmake")
    list(APPEND scripts "${header_script}")
    if(arg_WORDS)
      set(words ON)
    else()
      set(words OFF)
    endif()
    set(make_header COMMAND "${CMAKE_COMMAND}" "-DNQPACK_TABLE=${table}" "-DNQPACK_HEADER=${header}"
      "-DNQPACK_NAME=${arg_HEADER}" "-DNQPACK_WORDS=${words}" "-DNQPACK_SOURCE=${source}"
      -P "${header_script}")
    string(APPEND comment " and ${arg_HEADER}.h")
  endif()
  file(MAKE_DIRECTORY "${destination}")
  add_custom_command(
    OUTPUT ${outputs}
    ${byproducts}
    ${copy}
    COMMAND "${CMAKE_COMMAND}" "-DNQPACK_PROGRAM=$<TARGET_FILE:${program}>"
      "-DNQPACK_STEM=${stem}" "-DNQPACK_SOURCE=${source}" -P "${convert}"
    ${make_header}
    WORKING_DIRECTORY "${destination}"
    DEPENDS "${source}" "$<TARGET_FILE:${program}>" ${scripts}
    COMMENT "${comment}"
    VERBATIM)
  set(${out_var} ${outputs} PARENT_SCOPE)
endfunction()
