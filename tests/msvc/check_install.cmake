# Installs the MSVC-ABI build into a fresh prefix, checks what an MSVC host
# gets (headers, DIDiroVu.dll, its import library DIDiroVu.lib, a CMake
# package whose imported target names both), then configures, builds and
# runs the tiny host of tests/module/install_host against it with the same
# toolchain: find_package(DIDiroVu) unchanged.
# -DBUILD_DIR -DSOURCE_DIR -DWORK_DIR -DTOOLCHAIN -DEMULATOR
cmake_policy(VERSION 3.16)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file include/DIDiroVu.h include/DIDiroVu/RoomInterfaces.h bin/DIDiroVu.dll
    lib/DIDiroVu.lib lib/cmake/DIDiroVu/DIDiroVuConfig.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# The imported target: the DLL as its location, the import library as what
# a host links.
file(GLOB target_files ${prefix}/lib/cmake/DIDiroVu/DIDiroVuTargets-*.cmake)
if(NOT target_files)
  message(FATAL_ERROR "no per-configuration target file installed")
endif()
file(READ ${target_files} targets)
if(NOT targets MATCHES "IMPORTED_IMPLIB_[A-Z]+ \"\\\${_IMPORT_PREFIX}/lib/DIDiroVu\\.lib\"")
  message(FATAL_ERROR "the imported target carries no IMPORTED_IMPLIB of DIDiroVu.lib:\n${targets}")
endif()
if(NOT targets MATCHES "IMPORTED_LOCATION_[A-Z]+ \"\\\${_IMPORT_PREFIX}/bin/DIDiroVu\\.dll\"")
  message(FATAL_ERROR "the imported target's location is not bin/DIDiroVu.dll:\n${targets}")
endif()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/host -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/host)
# The host finds the DLL beside it, as an installer would place it.
file(COPY ${prefix}/bin/DIDiroVu.dll DESTINATION ${WORK_DIR}/host)
run(${EMULATOR} ${WORK_DIR}/host/host.exe)
if(NOT run_output MATCHES "host: ok")
  message(FATAL_ERROR "the host did not run through: ${run_output}")
endif()
message(STATUS "installed package served an MSVC-ABI host")
