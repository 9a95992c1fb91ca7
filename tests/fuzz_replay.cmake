# The fuzz corpora, replayed as ordinary tests in every configuration: the
# fuzz targets' own sources, run by a small main over every stored input.
#
#   fuzz_replay.packet    fuzz/corpus/packet through the packet target
#   fuzz_replay.document  fuzz/corpus/document through the document target:
#                         against libxml2 where it is found (not on Windows),
#                         the facility's own checks everywhere
#   fuzz_replay.roomd     fuzz/corpus/roomd through the room server's logic
#                         (not on Windows, which builds no libxml2)
#
# Included from tests/CMakeLists.txt, after the test doubles are defined.

# The packet target cuts its input with libFuzzer's FuzzedDataProvider, a
# header-only class that comes with clang; the other compilers use it from
# there.
execute_process(COMMAND clang++ -print-resource-dir
  OUTPUT_VARIABLE didirovu_clang_resource_dir OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE didirovu_clang_result)
set(didirovu_fuzzed_data_provider
  "${didirovu_clang_resource_dir}/include/fuzzer/FuzzedDataProvider.h")
if(NOT didirovu_clang_result EQUAL 0 OR NOT EXISTS "${didirovu_fuzzed_data_provider}")
  message(FATAL_ERROR "The packet corpus replay needs clang's FuzzedDataProvider.h; "
    "scripts/install-deps.sh installs clang")
endif()

set(didirovu_fuzz_dir ${PROJECT_SOURCE_DIR}/fuzz)

function(didirovu_fuzz_replay name corpus)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${didirovu_fuzz_dir}/replay_main.cc)
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  target_link_libraries(${name} PRIVATE didirovu_internal ${ARG_LIBS} didirovu_warnings)
  # An absolute path: under Wine it names the same directory on drive Z:.
  add_test(NAME fuzz_replay.${corpus} COMMAND ${name} ${didirovu_fuzz_dir}/corpus/${corpus})
  set_tests_properties(fuzz_replay.${corpus} PROPERTIES TIMEOUT 300)
endfunction()

didirovu_fuzz_replay(packet_replay packet
  SOURCES ${didirovu_fuzz_dir}/packet_target.cc ${DIDIROVU_PROBE_SOURCE}
    testing/ScriptedRoom.cc testing/Packets.cc
  DEFINITIONS "DIDIROVU_FUZZED_DATA_PROVIDER=\"${didirovu_fuzzed_data_provider}\"")

if(WIN32)
  didirovu_fuzz_replay(document_replay document
    SOURCES ${didirovu_fuzz_dir}/document_target.cc)
else()
  # LibXml2 was found above for the differential markup test.
  didirovu_fuzz_replay(document_replay document
    SOURCES ${didirovu_fuzz_dir}/document_target.cc
    LIBS LibXml2::LibXml2
    DEFINITIONS DIDIROVU_FUZZ_WITH_LIBXML2)
endif()

if(NOT WIN32 AND DIDIROVU_BUILD_TOOLS)
  find_package(LibXml2 REQUIRED)
  set(didirovu_roomd_dir ${PROJECT_SOURCE_DIR}/tools/roomd)
  didirovu_fuzz_replay(roomd_replay roomd
    SOURCES ${didirovu_fuzz_dir}/roomd_target.cc ${didirovu_roomd_dir}/RoomCore.cc
      ${didirovu_roomd_dir}/Log.cc ${didirovu_roomd_dir}/Outbox.cc ${didirovu_roomd_dir}/TrafficCounters.cc
      ${didirovu_roomd_dir}/RoomDocuments.cc ${didirovu_roomd_dir}/XmlDocument.cc
    LIBS LibXml2::LibXml2
    DEFINITIONS "DIDIROVU_FUZZED_DATA_PROVIDER=\"${didirovu_fuzzed_data_provider}\"")
  target_include_directories(roomd_replay PRIVATE ${PROJECT_SOURCE_DIR}/tools)
endif()
