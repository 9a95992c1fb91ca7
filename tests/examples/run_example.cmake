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
#   -DROOMD=        the server to run (a native one, also for a cross build)
#   -DSECURE=ON     the server speaks TLS and checks tokens: certificates and
#                   a key made here with openssl, tokens minted by roomd, and
#                   the example given --tls-ca and --tokens (paths as Wine
#                   sees them, on drive Z:)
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
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# The package, and the example against it.
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(configure -S ${EXAMPLE_DIR} -B ${example} -DDIDiroVu_DIR=${prefix}/${LIBDIR}/cmake/DIDiroVu
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
if(TOOLCHAIN)
  list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
else()
  list(APPEND configure -DCMAKE_CXX_COMPILER=${CXX})
endif()
# The warnings through the environment, which adds to a toolchain's own
# flags where -DCMAKE_CXX_FLAGS would replace them.
run(${CMAKE_COMMAND} -E env "CXXFLAGS=-Wall -Wextra -pedantic" ${CMAKE_COMMAND} ${configure})
run(${CMAKE_COMMAND} --build ${example})

set(server_args --port 0)
set(example_args)
if(SECURE)
  set(secrets ${WORK_DIR}/secrets)
  file(REMOVE_RECURSE ${secrets})
  file(MAKE_DIRECTORY ${secrets})
  run(sh -c "cd \"$0\" && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' >san.cnf \
    && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
       -out ca.pem -days 2 -subj /CN=example-ca \
    && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
       -out server.csr -subj /CN=localhost \
    && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
       -out server.pem -days 2 -extfile san.cnf \
    && openssl rand -hex 32 >auth.key" ${secrets})
  set(tokens)
  foreach(user 1 2)
    run(${ROOMD} token --auth-key ${secrets}/auth.key --room 7 --user ${user})
    string(STRIP "${run_output}" token)
    list(APPEND tokens ${token})
  endforeach()
  list(APPEND server_args --auth-key ${secrets}/auth.key --tls-cert ${secrets}/server.pem
    --tls-key ${secrets}/server.key)
  string(REPLACE "/" "\\" windows_ca "Z:${secrets}/ca.pem")
  set(example_args --tls-ca ${windows_ca} --tokens ${tokens})
endif()

# The server on a free port; `timeout` ends it even if this script is killed.
file(REMOVE ${server_log})
list(JOIN server_args "\" \"" quoted_args)
execute_process(
  COMMAND sh -c "timeout 120 \"$0\" \"${quoted_args}\" >\"$1\" 2>&1 </dev/null & echo $!"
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
execute_process(COMMAND ${EMULATOR} ${program} 127.0.0.1 ${port} ${example_args} TIMEOUT 60
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
stop_server()
file(READ ${server_log} log)
message("${out}${err}\n${log}")
if(NOT rc EQUAL 0 OR NOT out MATCHES "room_example: everything arrived")
  message(FATAL_ERROR "the example failed (${rc})")
endif()
# The server saw both members log in (with their tokens) and leave.
set(proof "")
if(SECURE)
  set(proof "token=valid")
endif()
foreach(line "logged in room=[0-9]+ user=[0-9]+ name=ann [^\n]*${proof}"
    "logged in room=[0-9]+ user=[0-9]+ name=bob [^\n]*${proof}"
    "left room=[0-9]+ user=[0-9]+ name=ann " "left room=[0-9]+ user=[0-9]+ name=bob ")
  if(NOT log MATCHES "${line}")
    message(FATAL_ERROR "roomd's log lacks ${line}")
  endif()
endforeach()
