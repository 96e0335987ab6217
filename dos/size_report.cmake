# Prints the sizes of sfxstub.exe against its 16 KB program block and checks
# that the parameter block's tag stands exactly once in the file, where the
# attaching tool looks for it. Run with -DNM= -DELF= -DEXE=.
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
foreach(sym __image_end __bss_start __bss_end __stack_bottom __stack_top)
  if(NOT symbols MATCHES "([0-9a-f]+) [A-Za-z] ${sym}\n")
    message(FATAL_ERROR "symbol ${sym} missing from ${ELF}")
  endif()
  math(EXPR ${sym} "0x${CMAKE_MATCH_1}")
endforeach()
math(EXPR image "${__image_end} - 256")
math(EXPR bss "${__bss_end} - ${__bss_start}")
math(EXPR stack "${__stack_top} - ${__stack_bottom}")
math(EXPR paragraphs "(${__stack_top} + 15) / 16")
file(SIZE ${EXE} file_size)
message(STATUS "sfxstub.exe: ${file_size} bytes; PSP 256 + code and data ${image} + bss ${bss} "
               "+ stack ${stack} = ${__stack_top} bytes, ${paragraphs} paragraphs")
if(__stack_top GREATER 16384)
  math(EXPR over "${__stack_top} - 16384")
  message(STATUS "sfxstub.exe: ${over} bytes over the 16 KB block; "
                 "its block is shrunk to ${paragraphs} paragraphs instead of 1024")
endif()

file(READ ${EXE} hex HEX)
string(REGEX MATCHALL "5346585041524d53" tags "${hex}")
list(LENGTH tags count)
if(NOT count EQUAL 1)
  file(REMOVE ${EXE})
  message(FATAL_ERROR "the tag SFXPARMS stands ${count} times in sfxstub.exe, not once")
endif()
