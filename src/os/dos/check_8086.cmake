# cmake -DOBJDUMP=... -DPROGRAM=FILE.elf -P check_8086.cmake: fails unless
# the start-up code from _start to nq_8086_end, which runs before the
# processor is known, is all 8086 instructions with short jumps, so that an
# older processor reaches the message that it is too old. An instruction of
# a later processor, a size prefix (which the compiler's -m16 code is full
# of) or a near jump (a conditional one takes an 0Fh opcode) is refused.
execute_process(
  COMMAND ${OBJDUMP} -d -m i8086 --insn-width=16 -j .text ${PROGRAM}
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} could not disassemble ${PROGRAM}")
endif()
string(FIND "${listing}" "<_start>:" begin)
string(FIND "${listing}" "<nq_8086_end>:" end)
if(begin EQUAL -1 OR end EQUAL -1 OR end LESS begin)
  message(FATAL_ERROR "${PROGRAM}: no start-up code from _start to nq_8086_end")
endif()
math(EXPR length "${end} - ${begin}")
string(SUBSTRING "${listing}" ${begin} ${length} region)
string(REPLACE "\n" ";" lines "${region}")
set(count 0)
foreach(line IN LISTS lines)
  # "  10c:	9c                   	pushf": the bytes, then the instruction.
  if(NOT line MATCHES "^ *[0-9a-f]+:\t([0-9a-f ]+)\t(.*)$")
    continue()
  endif()
  set(bytes "${CMAKE_MATCH_1}")
  set(text "${CMAKE_MATCH_2}")
  # Segment overrides, LOCK and REP are 8086 prefixes.
  set(opcode "${bytes}")
  while(opcode MATCHES "^(26|2e|36|3e|f0|f2|f3) (.*)$")
    set(opcode "${CMAKE_MATCH_2}")
  endwhile()
  string(SUBSTRING "${opcode}" 0 2 opcode)
  if(opcode MATCHES "^(0f|6[0-9a-f]|c0|c1|c8|c9|e9|ea)$")
    message(FATAL_ERROR
      "${PROGRAM}: the start-up code before the processor test has `${text}`"
      " (${bytes}), which is not an 8086 instruction with a short jump")
  endif()
  math(EXPR count "${count} + 1")
endforeach()
if(count LESS 10)
  message(FATAL_ERROR "${PROGRAM}: only ${count} instructions before nq_8086_end")
endif()
