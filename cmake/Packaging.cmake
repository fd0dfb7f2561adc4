# What `cmake --install` puts where, and the Debian package CPack makes of it
# (`cmake --build BUILD --target package`). Included last, once every target exists.
#
#   bin/hr31vnt-host, bin/hr31vnt-sim   the bench tool and the simulated unit
#   LIBDIR/hr31vnt/hr31vnt.so           the plug-in, for a host to load
#   LIBDIR/hr31vnt/libstandin_host.so   the stand-in host framework, and any other of our
#                                       shared libraries the tools link: private to them
#   include/host/*.h                    the host framework's declarations
#
# LIBDIR is GNUInstallDirs' CMAKE_INSTALL_LIBDIR: lib, or lib/<triplet> for the prefix /usr.
include(GNUInstallDirs)

set(HR31VNT_INSTALL_PKGLIBDIR ${CMAKE_INSTALL_LIBDIR}/hr31vnt)

install(TARGETS hr31vnt LIBRARY DESTINATION ${HR31VNT_INSTALL_PKGLIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/host DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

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
set(CPACK_PACKAGE_CONTACT "hr31vnt developers" CACHE STRING "Maintainer of the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "The hr31vnt.so plug-in, the declarations of the host framework it is built against,
a stand-in host framework, a simulated unit and a bench tool.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Run-time dependencies are read from the installed programs and libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps searches the target's multiarch directories, and uses the target's
# objdump, only when told the target architecture; cpack reads this file when it runs.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "set(ENV{DEB_HOST_ARCH} ${deb_arch})\n")
include(CPack)
