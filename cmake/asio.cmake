# didirovu_asio: standalone Asio, header-only (Debian's libasio-dev), for the
# transport and the tools. Sets network_libs: what a user of sockets links.

add_library(didirovu_asio INTERFACE)
target_compile_definitions(didirovu_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  # Asio picks aligned_alloc/free or operator new/delete for its handler
  # memory by a libstdc++ macro that is set only once a C++ header came
  # before asio.hpp: two files that include it in different orders would
  # allocate one way and free the other. One way for every file.
  ASIO_DISABLE_STD_ALIGNED_ALLOC)
if(WIN32)
  # Asio is portable: take the build machine's copy, and only its own
  # directory, so that no host system header enters the cross-build.
  find_path(DIDIROVU_ASIO_HOST_DIR asio.hpp PATHS /usr/include NO_DEFAULT_PATH
    NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(asio_dir ${PROJECT_BINARY_DIR}/asio-include)
  file(MAKE_DIRECTORY ${asio_dir})
  file(CREATE_LINK ${DIDIROVU_ASIO_HOST_DIR}/asio ${asio_dir}/asio SYMBOLIC)
  file(CREATE_LINK ${DIDIROVU_ASIO_HOST_DIR}/asio.hpp ${asio_dir}/asio.hpp SYMBOLIC)
  target_include_directories(didirovu_asio SYSTEM INTERFACE ${asio_dir})
  target_compile_definitions(didirovu_asio INTERFACE _WIN32_WINNT=0x0601)
  set(network_libs ws2_32 mswsock)
else()
  find_package(Threads REQUIRED)
  find_path(DIDIROVU_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
  target_include_directories(didirovu_asio SYSTEM INTERFACE ${DIDIROVU_ASIO_INCLUDE_DIR})
  if(DIDIROVU_SANITIZE MATCHES "thread")
    # ThreadSanitizer does not model stand-alone fences (GCC refuses them
    # under -Werror). Asio's handler hand-offs also pass its scheduler's and
    # reactor's mutexes, which the sanitizer does see.
    target_compile_definitions(didirovu_asio INTERFACE ASIO_DISABLE_FENCED_BLOCK)
  endif()
  set(network_libs Threads::Threads)
endif()
target_link_libraries(didirovu_asio INTERFACE ${network_libs})
