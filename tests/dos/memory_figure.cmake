# Checks that the READMEs and the manual page state the memory that the DOS
# programs check for at start-up (__memory_paragraphs, from the linker
# script), and the texts in SIZED the size of the larger .COM of COMS, so
# that the figures are measured again whenever the programs grow or shrink.
#   cmake -DNM=... -DREADMES=a;b -DCOMS=a;b -DSIZED=a;b
#         -P memory_figure.cmake PROGRAM.elf...
set(most 0)
math(EXPR last "${CMAKE_ARGC} - 1")
# The programs follow the script's name, which follows -P.
set(first 0)
foreach(i RANGE ${last})
  if(CMAKE_ARGV${i} STREQUAL "-P")
    math(EXPR first "${i} + 2")
  endif()
endforeach()
foreach(i RANGE ${first} ${last})
  execute_process(COMMAND ${NM} ${CMAKE_ARGV${i}} OUTPUT_VARIABLE symbols
    RESULT_VARIABLE failed)
  if(failed OR NOT symbols MATCHES "([0-9a-fA-F]+) [Aa] __memory_paragraphs")
    message(FATAL_ERROR "no __memory_paragraphs in ${CMAKE_ARGV${i}}")
  endif()
  math(EXPR bytes "0x${CMAKE_MATCH_1} * 16")
  if(bytes GREATER most)
    set(most ${bytes})
  endif()
endforeach()
# A count of bytes as the READMEs write it, in thousands.
function(in_thousands count out)
  math(EXPR thousands "${count} / 1000")
  math(EXPR units "${count} % 1000")
  string(LENGTH "${units}" digits)
  while(digits LESS 3)
    string(PREPEND units 0)
    math(EXPR digits "${digits} + 1")
  endwhile()
  set(${out} "${thousands},${units}" PARENT_SCOPE)
endfunction()

function(check_says files figure what)
  foreach(readme IN LISTS files)
    file(READ ${readme} text)
    string(REGEX REPLACE "[ \r\n]+" " " text "${text}")
    string(FIND "${text}" "${figure}" at)
    if(at LESS 0)
      message(FATAL_ERROR "${readme} does not say ${what} ${figure}")
    endif()
  endforeach()
endfunction()

# The memory: the bytes, then KiB rounded up, so that a machine with that
# much free has enough.
math(EXPR kib "(${most} + 1023) / 1024")
in_thousands(${most} bytes)
set(figure "${bytes} bytes (${kib} KiB)")
check_says("${READMES}" "${figure}" "the programs need")
message(STATUS "the READMEs and the manual page say ${figure}")

set(largest 0)
foreach(com IN LISTS COMS)
  file(SIZE ${com} size)
  if(size GREATER largest)
    set(largest ${size})
  endif()
endforeach()
in_thousands(${largest} size)
check_says("${SIZED}" ".COM of ${size} bytes" "each program is a")
