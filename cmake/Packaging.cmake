# What `cmake --install` puts where, and the Debian package CPack makes of it
# (`cmake --build BUILD --target package`). Included last, once every target exists.
#
#   bin/hr31vnt-host, bin/hr31vnt-sim   the bench tool and the simulated unit
#   bin/hr31vnt-gateway                 the monitoring service, with its page in
#                                       share/hr31vnt/page, its systemd unit in
#                                       /lib/systemd/system, its configuration in
#                                       /etc/hr31vnt/gateway.json (a conffile, its lines
#                                       left for the site to fill in), example
#                                       configurations (its own; Prometheus's, direct
#                                       and as a site's agent writing to a central
#                                       store; a NATS cluster's) in
#                                       share/doc/hr31vnt/examples and
#                                       Prometheus rules in share/hr31vnt/prometheus
#   bin/hr31vnt-fleet                   the fleet's centre, with its page in
#                                       share/hr31vnt/fleet-page, its systemd unit
#                                       (installed, not enabled: the central machine's
#                                       administrator enables it), its configuration in
#                                       /etc/hr31vnt/fleet.json (a conffile), its example
#                                       and the JetStream cluster's in the examples
#   LIBDIR/hr31vnt/hr31vnt.so           the plug-in, for a host to load
#   LIBDIR/hr31vnt/libstandin_host.so   the stand-in host framework, and any other of our
#                                       shared libraries the tools link: private to them
#   include/hr31vnt/host/*.h            the host framework's declarations, and
#   share/pkgconfig/hr31vnt-host.pc     the flags to build a plug-in against them
#   share/man/man1/*.1.gz               the tools' manual pages, made from their --help
#   share/doc/hr31vnt/                  copyright and changelog.gz
#
# LIBDIR is lib/<triplet> (Debian's multiarch directory) wherever the compiler names a
# triplet, otherwise GNUInstallDirs' choice. Libraries directly in lib/ or one folder
# below it would also make CPack add ldconfig calls to the package's maintainer scripts,
# which our private folder has no use for.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)

set(HR31VNT_INSTALL_PKGLIBDIR ${CMAKE_INSTALL_LIBDIR}/hr31vnt)
set(HR31VNT_MAINTAINER "hr31vnt developers <hr31vnt-devel@hr31vnt.org>"
    CACHE STRING "Maintainer of the Debian package: name <address>")

install(TARGETS hr31vnt LIBRARY DESTINATION ${HR31VNT_INSTALL_PKGLIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/host DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hr31vnt
        FILES_MATCHING PATTERN "*.h")
# Relocatable: the prefix is found from where the file lies.
file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_DATADIR}/pkgconfig /)
configure_file(${PROJECT_SOURCE_DIR}/packaging/hr31vnt-host.pc.in
               ${PROJECT_BINARY_DIR}/packaging/hr31vnt-host.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/hr31vnt-host.pc
        DESTINATION ${CMAKE_INSTALL_DATADIR}/pkgconfig)

# hr31vnt_project_libraries(OUT target...): our own (not imported) targets that the given
# targets link, directly or through other targets.
function(hr31vnt_project_libraries out)
  set(found "")
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue target)
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links interface_links)
      # Static libraries record private links as $<LINK_ONLY:...>; links made from another
      # directory carry a ::@(id) suffix.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" link "${link}")
      string(REGEX REPLACE "::@\\(.*\\)$" "" link "${link}")
      if(TARGET "${link}" AND NOT link IN_LIST found)
        get_target_property(imported ${link} IMPORTED)
        if(NOT imported)
          list(APPEND found ${link})
          list(APPEND queue ${link})
        endif()
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

set(tools "")
if(TARGET hr31vnt-host)
  list(APPEND tools hr31vnt-host)
endif()
if(TARGET hr31vnt-sim)
  list(APPEND tools hr31vnt-sim)
endif()
if(TARGET hr31vnt-gateway)
  list(APPEND tools hr31vnt-gateway)
  # The page, served by the gateway from beside it; the service, run as its own user.
  file(GLOB page_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/gateway/page/*)
  install(FILES ${page_files} DESTINATION ${CMAKE_INSTALL_DATADIR}/hr31vnt/page)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/hr31vnt-gateway.service
          DESTINATION /lib/systemd/system)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/gateway.json DESTINATION /etc/hr31vnt)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/gateway.json ${PROJECT_SOURCE_DIR}/examples/sim.json
                ${PROJECT_SOURCE_DIR}/examples/prometheus.yml ${PROJECT_SOURCE_DIR}/examples/prometheus-agent.yml
                ${PROJECT_SOURCE_DIR}/examples/prometheus-central.yml ${PROJECT_SOURCE_DIR}/examples/prometheus-web.yml
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/nats-cluster DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  # Alerting and recording rules over its metrics, for Prometheus's rule_files.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/hr31vnt-rules.yml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/hr31vnt/prometheus)
endif()
if(TARGET hr31vnt-fleet)
  list(APPEND tools hr31vnt-fleet)
  file(GLOB fleet_page_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/fleet/page/*)
  install(FILES ${fleet_page_files} DESTINATION ${CMAKE_INSTALL_DATADIR}/hr31vnt/fleet-page)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/hr31vnt-fleet.service DESTINATION /lib/systemd/system)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/fleet.json DESTINATION /etc/hr31vnt)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/fleet.json DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/nats-jetstream DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()

hr31vnt_project_libraries(linked standin_host ${tools})
set(private_libraries standin_host)
foreach(library IN LISTS linked)
  get_target_property(type ${library} TYPE)
  if(type STREQUAL "SHARED_LIBRARY" AND NOT library IN_LIST private_libraries)
    list(APPEND private_libraries ${library})
  endif()
endforeach()

# Installed programs and libraries find the private libraries beside or below them.
file(RELATIVE_PATH bin_to_pkglib /${CMAKE_INSTALL_BINDIR} /${HR31VNT_INSTALL_PKGLIBDIR})
set_target_properties(${private_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ${private_libraries} LIBRARY DESTINATION ${HR31VNT_INSTALL_PKGLIBDIR})
if(tools)
  set_target_properties(${tools} PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_pkglib}")
  install(TARGETS ${tools} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

include(${CMAKE_CURRENT_LIST_DIR}/ManPages.cmake)
set(man_summary_hr31vnt-host "drive the hr31vnt.so plug-in over a Modbus link as the controller would")
set(man_summary_hr31vnt-sim "simulated precision air-conditioning unit serving Modbus RTU or TCP")
set(man_summary_hr31vnt-gateway "monitoring service for hr31vnt units: HTTP API, Prometheus metrics, history")
set(man_summary_hr31vnt-fleet "centre of a fleet of hr31vnt sites on JetStream: every unit, alarm and gap in one place")
foreach(tool IN LISTS tools)
  hr31vnt_man_page(${tool} "${man_summary_${tool}}")
endforeach()

# The changelog, compressed as Debian keeps it; its newest entry is this version's.
set(changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
file(STRINGS ${changelog} changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^hr31vnt \\(([^)]*)\\)" OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog begins \"${changelog_top}\": "
                      "its newest entry must be for ${PROJECT_VERSION}")
endif()
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${changelog} ${PROJECT_BINARY_DIR}/packaging/changelog
  COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/packaging/changelog
  DEPENDS ${changelog} VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package, for the architecture being built (cross builds included).
execute_process(COMMAND dpkg-architecture -qDEB_HOST_ARCH -t ${CMAKE_LIBRARY_ARCHITECTURE}
                OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                RESULT_VARIABLE deb_arch_status)
if(NOT deb_arch_status EQUAL 0 OR deb_arch STREQUAL "")
  message(FATAL_ERROR "cannot name the Debian architecture of ${CMAKE_LIBRARY_ARCHITECTURE}"
                      " (dpkg-architecture from dpkg-dev is needed)")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hr31vnt)
set(CPACK_PACKAGE_CONTACT "${HR31VNT_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "The plug-in hr31vnt.so, which a site-monitoring controller loads to supervise
precision air-conditioning units over Modbus, the declarations of the host
framework it is built against, a stand-in host framework, a simulated unit
(hr31vnt-sim), a bench tool (hr31vnt-host) and a monitoring service
(hr31vnt-gateway) with an HTTP API, Prometheus metrics and a live page, and the
centre of a fleet of such sites on NATS JetStream (hr31vnt-fleet).")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# hr31vnt-host's default link, its own simulated unit on a pseudo-terminal pair, is made
# by socat; with --tcp or --rtu the tool does without it.
# The gateway's page draws its trend chart with Debian's Chart.js, which the gateway
# serves; without it the page still shows every value, alarm and verdict, but no chart.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "socat, libjs-chart.js")
# What a plug-in built against the installed headers needs beside them, and the server
# of the fleet's JetStream, which the centre (and a site's gateway) reaches anywhere.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libjsoncpp-dev, libboost-date-time-dev, nats-server")
# The package's binaries are stripped; their debug information goes to the package
# hr31vnt-dbgsym (hr31vnt-dbgsym_VERSION_ARCH.ddeb beside the .deb), found by build id.
# The target's own binutils split them.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebugSymbolsPackage.cmake)
if(CMAKE_VERSION VERSION_LESS 3.19)
  message(WARNING "CMake ${CMAKE_VERSION} runs no CPACK_POST_BUILD_SCRIPTS (3.19 does): "
                  "the -dbgsym package keeps CPack's faulty md5sums")
endif()
# The maintainer scripts enable and start the gateway's service as Debian's packaging
# helpers would; its configuration is the administrator's to change, kept on upgrades.
if(TARGET hr31vnt-gateway)
  set(conffiles "/etc/hr31vnt/gateway.json\n")
  if(TARGET hr31vnt-fleet)
    string(APPEND conffiles "/etc/hr31vnt/fleet.json\n")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles "${conffiles}")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
      ${PROJECT_SOURCE_DIR}/packaging/postrm ${PROJECT_BINARY_DIR}/packaging/conffiles)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
# Run-time dependencies are read from the installed programs and libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps searches the target's multiarch directories, and uses the target's
# objdump, only when told the target architecture; cpack reads this file when it runs.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "set(ENV{DEB_HOST_ARCH} ${deb_arch})\n")
include(CPack)
