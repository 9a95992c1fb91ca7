# Debian packages of an install to /usr, made by CPack (`cpack -G DEB` in
# the build tree; the CMake preset `packages` sets this build up):
#
#   libdidirovu1     the shared module (component Runtime), named for its SONAME
#   libdidirovu-dev  headers, link name, CMake package, pkg-config files, the
#                    transport's archive (components Development, TcpTransport),
#                    the reference and the examples
#   roomd            the room server with a systemd unit, its system user and
#                    /etc/default/roomd (component roomd)
#   roomcs           the host command (component roomcs)
#
# Each carries a machine-readable copyright file and a changelog.Debian.gz;
# roomd and roomcs a man page made from their --help by help2man. The
# shared-library dependencies are computed by dpkg-shlibdeps.
#
# Included by CMakeLists.txt when DIDIROVU_DEBIAN_PACKAGES is ON, after the
# tools: it adds files that belong only in a package (absolute paths under
# /etc and /lib) to the install.

if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "DIDIROVU_DEBIAN_PACKAGES needs CMAKE_INSTALL_PREFIX=/usr (the preset packages)")
endif()
if(NOT DIDIROVU_BUILD_TOOLS OR NOT DIDIROVU_INSTALL_DOCS)
  message(FATAL_ERROR "DIDIROVU_DEBIAN_PACKAGES needs DIDIROVU_BUILD_TOOLS and DIDIROVU_INSTALL_DOCS")
endif()
find_program(DIDIROVU_HELP2MAN help2man)
find_program(DIDIROVU_GZIP gzip)
if(NOT DIDIROVU_HELP2MAN OR NOT DIDIROVU_GZIP)
  message(FATAL_ERROR "DIDIROVU_DEBIAN_PACKAGES needs help2man and gzip (Debian packages help2man, gzip)")
endif()

set(DIDIROVU_DEB_MAINTAINER "The DIDiroVu developers <maintainers@users.noreply.c-seed-1eaa0210.example>"
  CACHE STRING "The Maintainer field of the Debian packages")
set(DIDIROVU_DEB_RELEASE 1 CACHE STRING "The Debian revision of the packages")
set(DIDIROVU_DEB_VERSION ${PROJECT_VERSION}-${DIDIROVU_DEB_RELEASE})
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging/debian)
set(generated_dir ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${generated_dir})
set(deb_packages libdidirovu1 libdidirovu-dev roomd roomcs)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${packaging_dir}/changelog.in)

# ---- What every package carries in /usr/share/doc/<package> --------------------

# The date of the changelog and the man pages: SOURCE_DATE_EPOCH when set,
# else the commit's, so that one commit makes the same packages.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
    set(epoch_from_git TRUE)
  endif()
endif()
string(TIMESTAMP DIDIROVU_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP package_epoch "%s" UTC)
if(epoch_from_git)
  unset(ENV{SOURCE_DATE_EPOCH})
endif()
configure_file(${packaging_dir}/changelog.in ${generated_dir}/changelog.Debian @ONLY)

# DEP-5 copyright from LICENSE: its copyright line, then its text as the
# Expat license's.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE license_lines)
set(license_text "")
set(holder "")
foreach(line IN LISTS license_lines)
  if(line MATCHES "^Copyright \\(c\\) (.*)$")
    set(holder "${CMAKE_MATCH_1}")
  elseif(holder AND NOT line MATCHES "^MIT License$")
    if(line STREQUAL "")
      string(APPEND license_text " .\n")
    else()
      string(APPEND license_text " ${line}\n")
    endif()
  endif()
endforeach()
string(REGEX REPLACE "^ \\.\n" "" license_text "${license_text}")
if(NOT holder)
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) ...\"")
endif()
file(WRITE ${generated_dir}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: DIDiroVu\n"
  "\n"
  "Files: *\n"
  "Copyright: ${holder}\n"
  "License: Expat\n"
  "\n"
  "License: Expat\n"
  "${license_text}")

foreach(file changelog.Debian)
  execute_process(COMMAND ${DIDIROVU_GZIP} -9nc ${generated_dir}/${file}
    OUTPUT_FILE ${generated_dir}/${file}.gz RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endforeach()
execute_process(COMMAND ${DIDIROVU_GZIP} -9nc ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  OUTPUT_FILE ${generated_dir}/changelog.gz RESULT_VARIABLE rc)

set(component_libdidirovu1 Runtime)
set(component_libdidirovu-dev Development)
set(component_roomd roomd)
set(component_roomcs roomcs)
foreach(package IN LISTS deb_packages)
  install(FILES ${generated_dir}/copyright ${generated_dir}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component_${package}})
  # Each tag overridden there says why.
  install(FILES ${packaging_dir}/${package}/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
    COMPONENT ${component_${package}})
endforeach()
# The upstream changelog goes with the headers it describes.
install(FILES ${generated_dir}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libdidirovu-dev COMPONENT Development)

# ---- Man pages from --help -----------------------------------------------------

set(whatis_roomd "reference room server")
set(whatis_roomcs "host command of the room client module: demo and chat")
foreach(tool roomd roomcs)
  set(page ${generated_dir}/${tool}.1.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${package_epoch}
            ${DIDIROVU_HELP2MAN} --no-info --section=1 "--name=${whatis_${tool}}"
            --output=${generated_dir}/${tool}.1 $<TARGET_FILE:${tool}>
    COMMAND ${DIDIROVU_GZIP} -9nf ${generated_dir}/${tool}.1
    DEPENDS ${tool}
    COMMENT "Man page of ${tool} from its --help"
    VERBATIM)
  list(APPEND man_pages ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${tool})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages})

# ---- Stripped as Debian strips ---------------------------------------------------

# CMake's install strips executables and shared libraries (with CMAKE_STRIP,
# packaging/debian/strip in the preset), not archives: the transport's loses
# its debug sections here, with the same deterministic archive as before.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --enable-deterministic-archives
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:tcp_room_transport>\"
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"stripping the transport's archive failed\")
    endif()
  endif()" COMPONENT TcpTransport)

# The reference, registered with doc-base.
configure_file(${packaging_dir}/libdidirovu-dev/doc-base ${generated_dir}/doc-base @ONLY)
install(FILES ${generated_dir}/doc-base DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc-base
  RENAME libdidirovu-dev.didirovu-reference COMPONENT Development)

# ---- roomd's service ---------------------------------------------------------------

# Debian 12 keeps units in /lib/systemd/system (moved to /usr only later).
install(FILES ${packaging_dir}/roomd/roomd.service DESTINATION /lib/systemd/system
  COMPONENT roomd)
install(FILES ${packaging_dir}/roomd/default DESTINATION /etc/default RENAME roomd
  COMPONENT roomd)
file(WRITE ${generated_dir}/roomd/conffiles "/etc/default/roomd\n")

# ---- CPack -------------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME didirovu)
set(CPACK_PACKAGE_VENDOR "The DIDiroVu developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# CPack puts any other summary in front of each package's own description
# (CPACK_DEBIAN_<group>_DESCRIPTION, whose first line is its synopsis); its
# default it leaves out.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/debs)
set(CPACK_STRIP_FILES ON)
# Absolute destinations (/etc, /lib) land in the package, not on this machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development TcpTransport roomd roomcs)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENT_DEVELOPMENT_GROUP dev)
set(CPACK_COMPONENT_TCPTRANSPORT_GROUP dev)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DIDIROVU_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE didirovu)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${DIDIROVU_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the module for roomcs here; the dependency on its
# package is written out below, since no installed package knows it yet.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(exact "(= ${DIDIROVU_DEB_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libdidirovu1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${packaging_dir}/libdidirovu1/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "client side of a room (shared module)
DIDiroVu logs one user into one room (a group of users that a server keeps
together), keeps the room's member table, sends payloads on a control lane
and a data lane and receives the room's payloads on two worker threads.
.
This package holds the shared module, libDIDiroVu.so.1.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libdidirovu-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The transport's archive links OpenSSL; its pkg-config file asks for it.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libdidirovu1 ${exact}, libssl-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "client side of a room (development files)
DIDiroVu logs one user into one room (a group of users that a server keeps
together), keeps the room's member table, sends payloads on a control lane
and a data lane and receives the room's payloads on two worker threads.
.
This package holds the headers, the CMake package (find_package(DIDiroVu)),
the pkg-config files didirovu and didirovu-tcptransport, the TCP transport
as a static library, the HTML reference and two example hosts.")

set(CPACK_DEBIAN_ROOMD_PACKAGE_NAME roomd)
set(CPACK_DEBIAN_ROOMD_PACKAGE_SECTION net)
# procps: the unit reloads with /bin/kill -HUP.
set(CPACK_DEBIAN_ROOMD_PACKAGE_DEPENDS "adduser, procps")
set(CPACK_DEBIAN_ROOMD_PACKAGE_CONTROL_EXTRA ${packaging_dir}/roomd/postinst
  ${packaging_dir}/roomd/prerm ${packaging_dir}/roomd/postrm ${generated_dir}/roomd/conffiles)
set(CPACK_DEBIAN_ROOMD_DESCRIPTION "reference room server for DIDiroVu
roomd keeps rooms of members and relays their payloads: the server that
DIDiroVu's room clients log into, over TCP and optionally TLS, with signed
identity tokens and limits on what one peer may cost it.
.
This package runs it as the systemd service roomd.service, as the system
user roomd in a sandbox, with its flags in /etc/default/roomd.")

set(CPACK_DEBIAN_ROOMCS_PACKAGE_NAME roomcs)
set(CPACK_DEBIAN_ROOMCS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_ROOMCS_PACKAGE_DEPENDS "libdidirovu1 ${exact}")
set(CPACK_DEBIAN_ROOMCS_DESCRIPTION "host command for DIDiroVu rooms
roomcs is a host of the DIDiroVu room client module: 'roomcs demo' runs a
room of three members against a server of its own and shows what each saw;
'roomcs chat' joins a room on a room server and chats there.")

include(CPack)
