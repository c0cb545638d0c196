# The Debian package: the files a desktop installation needs beyond the
# program (ui/CMakeLists.txt installs the program, its icons and its menu
# entry), the CPack configuration and the checks of the desktop metadata.
#
#   cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
#   cmake --build build-package && (cd build-package && cpack -G DEB)
#
# scripts/package.sh does exactly this in a clean directory.
#
# Lintian (scripts/package_check.sh runs it) must report no error and no
# warning; what it checks for and where this package meets it:
#   copyright file (DEP-5, Expat) .... copyright.in
#   changelog ........................ changelog.in, as changelog.gz (the
#                                      version is native, without a Debian
#                                      revision, so lintian wants that name)
#   manual page for /usr/bin/velmarin  velmarin.1
#   stripped binary .................. CPACK_STRIP_FILES, and the .comment
#                                      and .note sections removed below
#                                      (binary-has-unneeded-section)
#   hardening (relro, bindnow, fortify) package.sh builds with dpkg-buildflags
#   description lines of 80 columns at most (extended-description-line-too-long)
#                                      the wrapped CPACK_PACKAGE_DESCRIPTION
#   maintainer script permissions .... CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION
# One informational tag remains: desktop-entry-lacks-keywords-entry, for
# ui/resources/velmarin.desktop (a Keywords= line there mends it).
# No postrm is shipped: postinst creates no file (the capability is an
# attribute of /usr/bin/velmarin, which dpkg removes), so removing or
# purging leaves nothing behind without one. prerm takes the capability off
# before the file goes (see prerm).

include(GNUInstallDirs)

# Who answers for the package and where it lives. Kept as cache entries so
# that a distributor builds with their own without editing this file.
set(VELMARIN_MAINTAINER "Velmarin developers <maintainers@velmarin.example.org>"
  CACHE STRING "Maintainer of the Debian package (name <address>)")
set(VELMARIN_HOMEPAGE "https://velmarin.example.org"
  CACHE STRING "The project's home page")
set(VELMARIN_SCREENSHOT_URL "${VELMARIN_HOMEPAGE}/docs/main-window.png"
  CACHE STRING "Where software centres fetch docs/main-window.png from")

# The AppStream component id (reverse domain name). The launchable in the
# metainfo file is the desktop entry's id, velmarin.desktop, which is not
# renamed: the autostart entry has the same name.
set(VELMARIN_APPSTREAM_ID "org.example.velmarin")

# The date of this version, for the metainfo release and the changelog
# entry (seconds since 1970, UTC; date -u -d YYYY-MM-DD +%s). The version
# itself is project()'s.
set(VELMARIN_RELEASE_EPOCH 1797379200)
set(_velmarin_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${VELMARIN_RELEASE_EPOCH})
string(TIMESTAMP VELMARIN_RELEASE_DATE_ISO "%Y-%m-%d" UTC)
string(TIMESTAMP VELMARIN_RELEASE_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_velmarin_saved_epoch}")

set(_velmarin_packaging_dir ${CMAKE_CURRENT_LIST_DIR})
set(_velmarin_generated_dir ${PROJECT_BINARY_DIR}/packaging)
set(_velmarin_metainfo ${_velmarin_generated_dir}/${VELMARIN_APPSTREAM_ID}.metainfo.xml)
set(_velmarin_desktop_entry ${PROJECT_SOURCE_DIR}/ui/resources/velmarin.desktop)

configure_file(${_velmarin_packaging_dir}/velmarin.metainfo.xml.in ${_velmarin_metainfo} @ONLY)
configure_file(${_velmarin_packaging_dir}/copyright.in ${_velmarin_generated_dir}/copyright @ONLY)
configure_file(${_velmarin_packaging_dir}/changelog.in ${_velmarin_generated_dir}/changelog @ONLY)
configure_file(${_velmarin_packaging_dir}/velmarin.1 ${_velmarin_generated_dir}/velmarin.1 @ONLY)

# Debian wants the changelog and manual pages compressed, without a time
# stamp in the gzip header (gzip -n) so that rebuilds give the same bytes.
find_program(VELMARIN_GZIP gzip REQUIRED)
set(_velmarin_compressed)
foreach(_file changelog velmarin.1)
  set(_source ${_velmarin_generated_dir}/${_file})
  set(_copy ${_velmarin_generated_dir}/compressed/${_file})
  add_custom_command(OUTPUT ${_copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${_source} ${_copy}
    COMMAND ${VELMARIN_GZIP} -9nf ${_copy}
    DEPENDS ${_source}
    VERBATIM)
  list(APPEND _velmarin_compressed ${_copy}.gz)
endforeach()
add_custom_target(velmarin_packaging_files ALL DEPENDS ${_velmarin_compressed})

set(VELMARIN_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/velmarin)
install(FILES ${_velmarin_generated_dir}/copyright
  DESTINATION ${VELMARIN_DOCDIR})
install(FILES ${_velmarin_generated_dir}/compressed/changelog.gz
  DESTINATION ${VELMARIN_DOCDIR})
install(FILES ${_velmarin_generated_dir}/compressed/velmarin.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_velmarin_metainfo}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# CPACK_STRIP_FILES runs a plain strip, which keeps the compiler's .comment
# section and the .note section; Debian's dh_strip removes both, and so
# does this (after ui/'s install rules, which install and strip the program).
if(VELMARIN_BUILD_UI)
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/velmarin\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
")
endif()

# The maintainer scripts against a setcap that works, fails or is missing;
# the desktop entry and the metainfo file as software centres and menus
# read them. In ctest under the label "package" (not run under sanitizers:
# nothing is compiled).
if(BUILD_TESTING)
  add_test(NAME maintainer_scripts
    COMMAND sh ${_velmarin_packaging_dir}/maintainer_scripts_test.sh ${_velmarin_packaging_dir})
  set_tests_properties(maintainer_scripts PROPERTIES LABELS package TIMEOUT 60)
endif()
if(BUILD_TESTING AND VELMARIN_BUILD_UI)
  set(_velmarin_tool_mode QUIET)
  if(VELMARIN_REQUIRE_TESTS)
    set(_velmarin_tool_mode REQUIRED)
  endif()
  find_program(VELMARIN_DESKTOP_FILE_VALIDATE desktop-file-validate ${_velmarin_tool_mode})
  find_program(VELMARIN_APPSTREAMCLI appstreamcli ${_velmarin_tool_mode})
  if(VELMARIN_DESKTOP_FILE_VALIDATE)
    add_test(NAME desktop_entry_valid
      COMMAND ${VELMARIN_DESKTOP_FILE_VALIDATE} ${_velmarin_desktop_entry})
    set_tests_properties(desktop_entry_valid PROPERTIES LABELS package TIMEOUT 60)
  endif()
  if(VELMARIN_APPSTREAMCLI)
    add_test(NAME metainfo_valid
      COMMAND ${VELMARIN_APPSTREAMCLI} validate --no-net --explain ${_velmarin_metainfo})
    set_tests_properties(metainfo_valid PROPERTIES LABELS package TIMEOUT 60)
  endif()
endif()

# CPack: cpack -G DEB in the build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmarin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Velmarin developers")
set(CPACK_PACKAGE_CONTACT "${VELMARIN_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${VELMARIN_HOMEPAGE}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "local SMTP relay that hides recipients' addresses from each other")
# The long description, wrapped at 72 columns: dpkg shows the lines as
# they are (CPack adds the leading space and the "." of empty lines).
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Velmarin is a small desktop program that keeps the recipients of an"
  "e-mail from seeing each other's addresses. The mail client sends its"
  "mail through Velmarin on the local machine, and Velmarin passes each"
  "message on to the real SMTP server, deleting the addresses from the"
  "To, Cc and Bcc header fields (and from From, if sender masking is on)."
  "Display names stay; the envelope is passed unchanged, so the server"
  "still delivers the message to everyone."
  ""
  "The program listens on the loopback addresses only and waits in the"
  "system tray. The package lets it listen on port 25 without root: the"
  "installed program gets the capability cap_net_bind_service.")

# velmarin_<version>_<arch>.deb; the architecture is dpkg's.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELMARIN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VELMARIN_HOMEPAGE}")
# The libraries come from dpkg-shlibdeps. On top: setcap for postinst, and
# Qt's platform plugins, without which the program cannot start (libqt6gui6
# only recommends them).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcap2-bin, qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${_velmarin_packaging_dir}/postinst
  ${_velmarin_packaging_dir}/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

include(CPack)
