# What a system install holds besides the programs: manual pages, bash completion, the udev
# rule and the package's documents; and the Debian package made of it all (cpack -G DEB).

find_program(SCDOC scdoc)
find_program(GZIP gzip REQUIRED)
set(TARVEL_MAN_PAGES tarvel-flash tarvel-sim)
if(TARVEL_BUILD_UI)
  list(APPEND TARVEL_MAN_PAGES tarvel-update)
endif()
if(SCDOC)
  set(pages)
  foreach(page IN LISTS TARVEL_MAN_PAGES)
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/packaging/man/${page}.1.scd)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1.gz)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
      # No hyphenation and no justification: paths and options stay whole on a line.
      COMMAND sh -c "'${SCDOC}' < '${source}' | sed -e '/^[.]TH /a .nh' -e '/^[.]TH /a .ad l' | '${GZIP}' -9n > '${out}'"
      DEPENDS ${source}
      VERBATIM)
    list(APPEND pages ${out})
  endforeach()
  add_custom_target(manpages ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "scdoc not found: no manual pages (Debian package scdoc)")
endif()

install(FILES packaging/tarvel-flash.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tarvel-flash)
install(FILES packaging/70-tarvel-update.rules DESTINATION lib/udev/rules.d)

set(TARVEL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/tarvel-update)
configure_file(packaging/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
  COMMAND sh -c "'${GZIP}' -9n < changelog > changelog.gz"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(package_docs ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${TARVEL_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvel-update)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Tarvel)
set(CPACK_PACKAGE_CONTACT "Tarvel FW Update developers <tarvel-update@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for Tarvel devices through their bootloader")
# The synopsis is the summary above; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Erases, programs and verifies (CRC-16) a device's application flash from an
Intel HEX file over Ethernet UDP, a serial port or USB HID, and starts the
application. The package holds the updater window (tarvel-update), a
command-line flasher for scripts and production lines that flashes many
boards at once (tarvel-flash), a bootloader simulator (tarvel-sim), their
manual pages, bash completion and a udev rule that gives the user at the
seat access to the bootloader's USB HID device.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# hidapi's hidraw library is loaded at run time, so the binaries do not name it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libhidapi-hidraw0")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_CURRENT_BINARY_DIR})
include(CPack)
