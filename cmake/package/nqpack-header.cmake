# A table as a C and C++ header, made from the built table:
#   cmake -DNQPACK_TABLE=STEM.NQB -DNQPACK_HEADER=FILE -DNQPACK_NAME=NAME
#         [-DNQPACK_WORDS=ON] [-DNQPACK_SOURCE=TEXT] -P nqpack-header.cmake
# FILE declares the array NAME, of unsigned char, or with NQPACK_WORDS of
# uint16_t (each word as a number, so that the host's byte order does not
# matter), and NAME_COUNT in capitals, the count of its elements, as an
# unsigned constant that C and C++ take in array sizes and #if alike. TEXT
# is the number text file that the table was converted from, named in the
# header's comment. The header is written beside FILE first and takes its
# name only once complete, so that a failure leaves the old one.
foreach(variable IN ITEMS NQPACK_TABLE NQPACK_HEADER NQPACK_NAME)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "nqpack-header.cmake: -D${variable}=... is required")
  endif()
endforeach()
if(NOT NQPACK_NAME MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
  message(FATAL_ERROR "nqpack-header.cmake: ${NQPACK_NAME} is not a C identifier")
endif()
if(NOT EXISTS "${NQPACK_TABLE}")
  message(FATAL_ERROR "nqpack-header.cmake: there is no table ${NQPACK_TABLE}")
endif()

file(READ "${NQPACK_TABLE}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR bytes "${digits} / 2")
if(NQPACK_WORDS)
  math(EXPR odd "${bytes} % 2")
  if(odd)
    message(FATAL_ERROR "${NQPACK_TABLE} holds ${bytes} bytes, which are no whole number of words")
  endif()
  math(EXPR count "${bytes} / 2")
  set(type uint16_t)
  set(include "#include <stdint.h>\n\n")
  # Least significant byte first in the table, most significant first in
  # the number written.
  set(element "0x[0-9a-f][0-9a-f][0-9a-f][0-9a-f], ")
  set(per_line 8)
  string(REGEX REPLACE "(..)(..)" "0x\\2\\1, " values "${hex}")
else()
  set(count ${bytes})
  set(type "unsigned char")
  set(include "")
  set(element "0x[0-9a-f][0-9a-f], ")
  set(per_line 12)
  string(REGEX REPLACE "(..)" "0x\\1, " values "${hex}")
endif()
string(REPEAT "${element}" ${per_line} line)
string(REGEX REPLACE "(${line})" "\\1\n  " values "${values}")
string(REGEX REPLACE "[ ,\n]+$" "" values "${values}")
# C has no array of no elements: an empty table is one element, 0, that
# the count leaves out.
if(count EQUAL 0)
  set(size 1)
  set(values 0)
else()
  set(size ${count})
endif()

string(TOUPPER "${NQPACK_NAME}" upper)
cmake_path(GET NQPACK_TABLE FILENAME table)
if(DEFINED NQPACK_SOURCE)
  set(from "${NQPACK_SOURCE}")
else()
  set(from "its number text file")
endif()
set(text "/* ${table} as an array, made from ${from}:
   edit that, not this file. */
#ifndef NQPACK_TABLE_${upper}_H
#define NQPACK_TABLE_${upper}_H

${include}#define ${upper}_COUNT ${count}u

static const ${type} ${NQPACK_NAME}[${size}] = {
  ${values}
};

#endif
")
set(temporary "${NQPACK_HEADER}.new")
file(WRITE "${temporary}" "${text}")
file(RENAME "${temporary}" "${NQPACK_HEADER}")
