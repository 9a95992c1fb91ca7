# Installs the build into a fresh prefix and checks it as a user would.
#
# -DCHECK=package (the default): builds and runs tiny hosts of the module
#   and of the transport against it, through find_package(DIDiroVu) and
#   through pkg-config; and checks that a host of the module alone needs
#   neither threads nor OpenSSL from find_package, while one that asks for
#   the transport is refused, naming it, where it or OpenSSL is missing.
#   -DBUILD_DIR -DSOURCE_DIR -DWORK_DIR -DCXX
# -DCHECK=tools: moves the prefix elsewhere, then runs the installed
#   `roomcs --version`, `roomd --version` and `roomcs demo` from there with no
#   library path set: the tools must find the module relative to themselves.
#   -DBUILD_DIR -DWORK_DIR -DVERSION
if(NOT CHECK)
  set(CHECK package)
endif()
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

if(CHECK STREQUAL "tools")
  set(moved ${WORK_DIR}/moved/elsewhere)
  file(MAKE_DIRECTORY ${WORK_DIR}/moved)
  file(RENAME ${prefix} ${moved})
  unset(ENV{LD_LIBRARY_PATH})
  foreach(tool roomcs roomd)
    run(${moved}/bin/${tool} --version)
    if(NOT output STREQUAL "${tool} ${VERSION}\n")
      message(FATAL_ERROR "${tool} --version said \"${output}\", expected \"${tool} ${VERSION}\"")
    endif()
  endforeach()
  run(${moved}/bin/roomcs demo)
  if(NOT output MATCHES "roomcs demo: everything arrived")
    message(FATAL_ERROR "the installed roomcs demo did not see everything arrive:\n${output}")
  endif()
  message(STATUS "installed tools ran from ${moved}")
  return()
endif()

# find_package. Each case: a name, the prefix, what the host asks for and
# how (cache settings, separated by commas), and "ok" or what the failing
# configure must say. A dependency made missing is hidden with
# CMAKE_DISABLE_FIND_PACKAGE_<name>.
set(bare ${WORK_DIR}/prefix-without-transport)
foreach(component Runtime Development)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${bare} --component ${component})
endforeach()
set(no_dependencies "-DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON,-DCMAKE_DISABLE_FIND_PACKAGE_Threads=ON")
set(cases
  "module|${prefix}|${no_dependencies}|ok"
  "module_and_transport|${prefix}|-DHOST_COMPONENTS=DIDiroVu TcpTransport|ok"
  "transport_without_openssl|${prefix}|-DHOST_COMPONENTS=TcpTransport,-DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON|component TcpTransport needs OpenSSL"
  "transport_without_threads|${prefix}|-DHOST_COMPONENTS=TcpTransport,-DCMAKE_DISABLE_FIND_PACKAGE_Threads=ON|component TcpTransport needs Threads"
  "transport_not_installed|${bare}|-DHOST_COMPONENTS=TcpTransport|component TcpTransport is not installed"
  "module_where_transport_not_installed|${bare}|${no_dependencies}|ok"
  "unknown_component|${prefix}|-DHOST_COMPONENTS=Tcp|there is no component Tcp")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 where)
  list(GET fields 2 arguments)
  list(GET fields 3 expected)
  string(REPLACE "," ";" arguments "${arguments}")
  set(host_dir ${WORK_DIR}/cmake-host-${name})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${host_dir}
      -DCMAKE_PREFIX_PATH=${where} -DCMAKE_CXX_COMPILER=${CXX} ${arguments}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "ok")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${name}: configuring the host failed:\n${out}\n${err}")
    endif()
    run(${CMAKE_COMMAND} --build ${host_dir})
    foreach(program host transport_host)
      if(EXISTS ${host_dir}/${program})
        run(${host_dir}/${program})
        message(STATUS "${name}: ${output}")
      endif()
    endforeach()
  else()
    # The reason comes with CMake's own "DIDiroVu not found" message.
    if(rc EQUAL 0 OR NOT err MATCHES "DIDiroVu: [^\n]*${expected}")
      message(FATAL_ERROR "${name}: expected configure to fail with \"${expected}\":\n${out}\n${err}")
    endif()
    message(STATUS "${name}: refused as expected")
  endif()
endforeach()
if(NOT EXISTS ${WORK_DIR}/cmake-host-module_and_transport/transport_host)
  message(FATAL_ERROR "the transport's host was not built")
endif()

# pkg-config: the module under its name and its old one, and the transport.
find_program(PKG_CONFIG pkg-config REQUIRED)
file(GLOB pc_dirs ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "${pc_dirs}")
file(GLOB lib_dirs ${prefix}/lib ${prefix}/lib/*)
string(REPLACE ";" ":" lib_path "${lib_dirs}")
set(ENV{LD_LIBRARY_PATH} "${lib_path}")
foreach(case "didirovu|host" "DIDiroVu|host" "didirovu-tcptransport|transport_host")
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 module)
  list(GET fields 1 program)
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs ${module} OUTPUT_VARIABLE flags
    ERROR_VARIABLE err RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know ${module} (${pc_dirs}): ${err}")
  endif()
  message(STATUS "pkg-config --cflags --libs ${module}: ${flags}")
  separate_arguments(flags UNIX_COMMAND "${flags}")
  # As a host's makefile would have it: the sources, then the libraries.
  run(${CXX} -std=c++11 -Wall -Wextra -Werror -pedantic ${SOURCE_DIR}/${program}.cc ${flags}
      -o ${WORK_DIR}/pc-${module})
  run(${WORK_DIR}/pc-${module})
endforeach()
message(STATUS "installed package served every host")
