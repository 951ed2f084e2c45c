# Checks that the READMEs and the manual page state the memory that the DOS
# programs check for at start-up (__memory_paragraphs, from the linker
# script), so that the figure is measured again whenever the programs grow
# or shrink.
#   cmake -DNM=... -DREADMES=a;b -P memory_figure.cmake PROGRAM.elf...
set(most 0)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE 5 ${last})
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
# The figure as the READMEs write it: the bytes in thousands, then KiB
# rounded up, so that a machine with that much free has enough.
math(EXPR kib "(${most} + 1023) / 1024")
math(EXPR thousands "${most} / 1000")
math(EXPR units "${most} % 1000")
string(LENGTH "${units}" digits)
while(digits LESS 3)
  string(PREPEND units 0)
  math(EXPR digits "${digits} + 1")
endwhile()
set(figure "${thousands},${units} bytes (${kib} KiB)")
foreach(readme IN LISTS READMES)
  file(READ ${readme} text)
  string(REGEX REPLACE "[ \r\n]+" " " text "${text}")
  string(FIND "${text}" "${figure}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${readme} does not say the programs need ${figure}")
  endif()
endforeach()
message(STATUS "the READMEs and the manual page say ${figure}")
