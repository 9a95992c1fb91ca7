# Installs the build into a fresh prefix and checks it as a user would.
#
# -DCHECK=package (the default): builds and runs a tiny host against it
#   twice, through find_package(DIDiroVu) and through pkg-config.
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

# find_package
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-host -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-host)
run(${WORK_DIR}/cmake-host/host)

# pkg-config
find_program(PKG_CONFIG pkg-config REQUIRED)
file(GLOB pc_dirs ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "${pc_dirs}")
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs DIDiroVu OUTPUT_VARIABLE flags
  RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know DIDiroVu (${pc_dirs})")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++11 -Wall -Wextra -Werror -pedantic ${SOURCE_DIR}/host.cc ${flags}
    -o ${WORK_DIR}/pc-host)
file(GLOB lib_dirs ${prefix}/lib ${prefix}/lib/*)
string(REPLACE ";" ":" lib_path "${lib_dirs}")
set(ENV{LD_LIBRARY_PATH} "${lib_path}")
run(${WORK_DIR}/pc-host)
message(STATUS "installed package served both hosts")
