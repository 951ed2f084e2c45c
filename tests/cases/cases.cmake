# nq_add_cases(SYSTEM COMMAND...): one test, cases.SYSTEM.NAME, for each
# case of cases.txt that runs on SYSTEM, as COMMAND... NAME.
# nq_add_cases_as(TIER SYSTEM COMMAND...): the same, named cases.TIER.NAME,
# for a tier of tests that runs SYSTEM's cases elsewhere (the DOS cases on
# a real DOS kernel).
set(nq_cases_file ${CMAKE_CURRENT_LIST_DIR}/cases.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${nq_cases_file})

function(nq_add_cases system)
  nq_add_cases_as(${system} ${system} ${ARGN})
  set(nq_cases_${system} ${nq_cases_${system}} PARENT_SCOPE)
endfunction()

function(nq_add_cases_as tier system)
  file(STRINGS ${nq_cases_file} lines REGEX "^(case|on) ")
  set(names "")
  set(name "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^case (.+)$")
      set(name ${CMAKE_MATCH_1})
      list(APPEND names ${name})
    elseif(line MATCHES "^on (.+)$")
      string(REPLACE " " ";" systems "${CMAKE_MATCH_1}")
      if(NOT system IN_LIST systems)
        list(REMOVE_ITEM names ${name})
      endif()
    endif()
  endforeach()
  foreach(name IN LISTS names)
    add_test(NAME cases.${tier}.${name} COMMAND ${ARGN} ${name})
  endforeach()
  set(nq_cases_${tier} ${names} PARENT_SCOPE)
endfunction()

# nq_host_programs(): the target host_programs, which builds the Linux
# programs from the same sources into host/ of the current build directory,
# for a differential run of another system's programs against them.
# nq_driver_list(OUT PYTHON DRIVER WORDS...): the lines that the test
# driver prints for WORDS, as a list. The build configures again when the
# driver or a module beside it changes.
function(nq_driver_list out python driver)
  get_filename_component(directory ${driver} DIRECTORY)
  file(GLOB modules ${directory}/*.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${modules})
  execute_process(COMMAND ${python} ${driver} ${ARGN}
    OUTPUT_VARIABLE lines OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" lines "${lines}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(nq_host_programs)
  include(ExternalProject)
  ExternalProject_Add(host_programs
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/host
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
    BUILD_COMMAND ${CMAKE_COMMAND} --build . --target nqpack nqwpack
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/host/nqpack
                     ${CMAKE_CURRENT_BINARY_DIR}/host/nqwpack)
endfunction()
