# Read by cpack for each package it makes of a build for another machine.
# dpkg-shlibdeps knows only the build machine's own libraries, so a Debian
# package for another machine depends on the C library at the newest symbol
# version that the programs ask for, which is what the C library's symbol
# versions promise.
if(CPACK_GENERATOR STREQUAL "DEB")
  execute_process(COMMAND ${CPACK_NQ_READELF} -V ${CPACK_NQ_PROGRAMS}
    OUTPUT_VARIABLE nq_versions RESULT_VARIABLE nq_result)
  string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" nq_versions "${nq_versions}")
  if(NOT nq_result EQUAL 0 OR NOT nq_versions)
    message(FATAL_ERROR "${CPACK_NQ_READELF} finds no version of the C library in ${CPACK_NQ_PROGRAMS}")
  endif()
  set(nq_newest 0)
  foreach(nq_version IN LISTS nq_versions)
    string(REPLACE "Name: GLIBC_" "" nq_version "${nq_version}")
    if(nq_version VERSION_GREATER nq_newest)
      set(nq_newest ${nq_version})
    endif()
  endforeach()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${nq_newest})")
endif()
