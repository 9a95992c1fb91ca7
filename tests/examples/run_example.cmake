# Builds an example host out of tree against the installed package, as a user
# would, and runs it against a real roomd on 127.0.0.1.
#
#   -DBUILD_DIR=    the project's build tree, installed into WORK_DIR/prefix
#   -DLIBDIR=       its CMAKE_INSTALL_LIBDIR
#   -DEXAMPLE_DIR=  the example's sources
#   -DWORK_DIR=     scratch space
#   -DCXX=          the compiler, for a native example, or
#   -DTOOLCHAIN=    a toolchain file, for a cross-built one, with -DEMULATOR=
#                   the command that runs its programs (wine)
#   -DROOMD=        the server to run, or -DROOMD_SOURCE=<project source> to
#                   build a native one first (a cross build has none)
set(prefix ${WORK_DIR}/prefix)
set(example ${WORK_DIR}/example)
file(REMOVE_RECURSE ${prefix} ${example})

set(server_pid "")
set(server_log ${WORK_DIR}/roomd.log)

# Stops the server started below, waiting until it is gone.
function(stop_server)
  if(server_pid STREQUAL "")
    return()
  endif()
  # The shell's own kill: no procps needed.
  execute_process(COMMAND sh -c "kill $0" ${server_pid} OUTPUT_QUIET ERROR_QUIET)
  foreach(attempt RANGE 50)
    # Gone, or past its last line (an orphan's exit may be reaped late).
    execute_process(COMMAND sh -c "kill -0 $0" ${server_pid} RESULT_VARIABLE alive
      OUTPUT_QUIET ERROR_QUIET)
    file(READ ${server_log} log)
    if(NOT alive EQUAL 0 OR log MATCHES "roomd: stopped")
      return()
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 0.1)
  endforeach()
  execute_process(COMMAND sh -c "kill -9 $0" ${server_pid} OUTPUT_QUIET ERROR_QUIET)
endfunction()

function(fail text)
  stop_server()
  message(FATAL_ERROR "${text}")
endfunction()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    fail("failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

# The package, and the example against it.
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(configure -S ${EXAMPLE_DIR} -B ${example} -DDIDiroVu_DIR=${prefix}/${LIBDIR}/cmake/DIDiroVu
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "-DCMAKE_CXX_FLAGS=-Wall -Wextra -pedantic")
if(TOOLCHAIN)
  list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
else()
  list(APPEND configure -DCMAKE_CXX_COMPILER=${CXX})
endif()
run(${CMAKE_COMMAND} ${configure})
run(${CMAKE_COMMAND} --build ${example})

# A native server for a cross-built example, from this project's sources; the
# tree is kept, so that a rerun rebuilds nothing.
if(ROOMD_SOURCE)
  set(native ${WORK_DIR}/native-roomd)
  run(${CMAKE_COMMAND} -S ${ROOMD_SOURCE} -B ${native} -DDIDIROVU_BUILD_TESTS=OFF)
  run(${CMAKE_COMMAND} --build ${native} --target roomd -j4)
  set(ROOMD ${native}/bin/roomd)
endif()

# The server on a free port; `timeout` ends it even if this script is killed.
file(REMOVE ${server_log})
execute_process(
  COMMAND sh -c "timeout 120 \"$0\" --port 0 >\"$1\" 2>&1 </dev/null & echo $!"
          ${ROOMD} ${server_log}
  OUTPUT_VARIABLE server_pid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(port "")
foreach(attempt RANGE 100)
  if(EXISTS ${server_log})
    file(READ ${server_log} log)
    if(log MATCHES "listening on 127\\.0\\.0\\.1:([0-9]+)")
      set(port ${CMAKE_MATCH_1})
      break()
    endif()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 0.1)
endforeach()
if(port STREQUAL "")
  fail("roomd did not start listening")
endif()

file(GLOB program ${example}/room_example ${example}/room_example.exe)
execute_process(COMMAND ${EMULATOR} ${program} 127.0.0.1 ${port} TIMEOUT 60
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
stop_server()
file(READ ${server_log} log)
message("${out}${err}\n${log}")
if(NOT rc EQUAL 0 OR NOT out MATCHES "room_example: everything arrived")
  message(FATAL_ERROR "the example failed (${rc})")
endif()
# The server saw both members log in and leave.
foreach(line "\"ann\"\\) logged in" "\"bob\"\\) logged in" "\"ann\"\\) left" "\"bob\"\\) left")
  if(NOT log MATCHES "${line}")
    message(FATAL_ERROR "roomd's log lacks ${line}")
  endif()
endforeach()
