# Runs one command-line test: cmake -DPROGRAM=<path> -DARGUMENTS=<a@@b@@...>
#   -DEXIT_STATUS=<n> -DOUTPUT=<regex> [-DWORKING_DIRECTORY=<dir>]
#   -P check_command.cmake
# Passes only when the command ends with exactly that status, its standard
# output and error together match the regular expression, and no sanitizer
# report appears (a crash or a sanitizer finding fails the test even when the
# command was expected to fail).
if(NOT DEFINED WORKING_DIRECTORY)
  set(WORKING_DIRECTORY .)
endif()
string(REPLACE "@@" ";" arguments "${ARGUMENTS}")
execute_process(COMMAND ${PROGRAM} ${arguments}
  WORKING_DIRECTORY ${WORKING_DIRECTORY}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
set(all "${out}${err}")
if(NOT "${status}" STREQUAL "${EXIT_STATUS}")
  message(FATAL_ERROR "exit status ${status}, expected ${EXIT_STATUS}; output:\n${all}")
endif()
if(NOT all MATCHES "${OUTPUT}")
  message(FATAL_ERROR "output does not match `${OUTPUT}`:\n${all}")
endif()
if(all MATCHES "(Address|Leak|Thread|UndefinedBehavior)Sanitizer|runtime error:")
  message(FATAL_ERROR "sanitizer report:\n${all}")
endif()
