# Runs the example host CAPTURE on options it cannot serve: it must answer 2 with the refusal as
# the one line on stderr, print nothing on stdout and make nothing, not even the directory OUT.
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CAPTURE} --markers 300 --out ${OUT}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(expected "kavor_capture: --markers takes a whole number from 1 to 61 with 8 cameras, not \"300\"\n")
if(NOT status EQUAL 2)
  message(SEND_ERROR "exit status ${status}, not 2")
endif()
if(NOT out STREQUAL "")
  message(SEND_ERROR "printed on stdout: ${out}")
endif()
if(NOT err STREQUAL expected)
  message(SEND_ERROR "stderr: ${err}expected: ${expected}")
endif()
if(EXISTS ${OUT})
  message(SEND_ERROR "${OUT} was made")
endif()
