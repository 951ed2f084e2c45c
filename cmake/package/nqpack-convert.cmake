# One conversion of nqpack_add_table(), in the table's directory:
#   cmake -DNQPACK_PROGRAM=PROGRAM -DNQPACK_STEM=STEM -DNQPACK_SOURCE=FILE
#         -P nqpack-convert.cmake
# FILE is the table's own number text file, of which STEM.NQT is a copy.
# The program's progress (a dot for each number) stays out of the build's
# log; when the conversion fails, its message is shown and the build fails.
execute_process(COMMAND "${NQPACK_PROGRAM}" "${NQPACK_STEM}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  # The message without the row of dots before it.
  string(REGEX REPLACE "\n[.]*\n" "\n" output "${output}")
  string(STRIP "${output}" output)
  message(NOTICE "${output}")
  # The message names the copy; the line and column hold in the original.
  message(FATAL_ERROR "${NQPACK_SOURCE} was not converted: "
    "${NQPACK_PROGRAM} ${NQPACK_STEM} failed (${status}) on its copy ${NQPACK_STEM}.NQT.")
endif()
