# Writes the manual pages and the shell completion scripts of a program built
# on the daemon framework into OUT (man/, completion/), from the program's own
# command tree.
#
#   cmake -DPROGRAM=<binary> -DOUT=<dir> -DDATE=<RFC 2822 date> -P generate_reference.cmake
#
# DATE fixes the pages' date (the build date), so that the same build gives
# the same pages.
foreach(var PROGRAM OUT DATE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "generate_reference.cmake: ${var} is not set")
  endif()
endforeach()
get_filename_component(name ${PROGRAM} NAME)
# No configuration file of the machine's user is wanted here.
set(ENV{CONFIG} "")
set(ENV{HOME} "${OUT}")

file(REMOVE_RECURSE ${OUT}/man ${OUT}/completion)
file(MAKE_DIRECTORY ${OUT}/man ${OUT}/completion)
execute_process(COMMAND ${PROGRAM} generate doc manpage ${OUT}/man --current-date ${DATE}
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${name} generate doc manpage failed: ${failed}")
endif()
foreach(shell bash zsh)
  execute_process(COMMAND ${PROGRAM} completion ${shell}
                  OUTPUT_FILE ${OUT}/completion/${name}.${shell} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${name} completion ${shell} failed: ${failed}")
  endif()
endforeach()
