# What a system install holds besides the programs: manual pages, bash completion, the udev
# rule and the packages' documents; and two Debian packages (cpack -G DEB): tarvel-flash (the
# command line, the simulator and all that serves them, no Qt) and tarvel-update (the window,
# on top of tarvel-flash of the same version).

find_program(SCDOC scdoc)
find_program(GZIP gzip REQUIRED)
set(TARVEL_MAN_PAGES tarvel-flash tarvel-sim)
if(TARVEL_BUILD_UI)
  list(APPEND TARVEL_MAN_PAGES tarvel-update)
endif()
if(SCDOC)
  set(pages)
  foreach(page IN LISTS TARVEL_MAN_PAGES)
    set(component flash)
    if(page STREQUAL tarvel-update)
      set(component update)
    endif()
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
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endforeach()
  add_custom_target(manpages ALL DEPENDS ${pages})
else()
  message(STATUS "scdoc not found: no manual pages (Debian package scdoc)")
endif()

install(FILES packaging/tarvel-flash.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tarvel-flash
        COMPONENT flash)
install(FILES packaging/70-tarvel-update.rules DESTINATION lib/udev/rules.d COMPONENT flash)

# Each package's copyright file and changelog, under its own name.
set(doc_targets)
foreach(component flash update)
  set(TARVEL_PACKAGE tarvel-${component})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/packaging/${TARVEL_PACKAGE})
  configure_file(packaging/changelog.in ${dir}/changelog @ONLY)
  add_custom_command(
    OUTPUT ${dir}/changelog.gz
    COMMAND sh -c "'${GZIP}' -9n < changelog > changelog.gz"
    WORKING_DIRECTORY ${dir}
    DEPENDS ${dir}/changelog
    VERBATIM)
  list(APPEND doc_targets ${dir}/changelog.gz)
  install(FILES packaging/copyright ${dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TARVEL_PACKAGE} COMPONENT ${component})
endforeach()
add_custom_target(package_docs ALL DEPENDS ${doc_targets})

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL flash)
if(TARVEL_BUILD_UI)
  list(APPEND CPACK_COMPONENTS_ALL update)
endif()
set(CPACK_DEBIAN_FLASH_PACKAGE_NAME tarvel-flash)
set(CPACK_DEBIAN_UPDATE_PACKAGE_NAME tarvel-update)
set(CPACK_PACKAGE_NAME tarvel-update)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Tarvel)
set(CPACK_PACKAGE_CONTACT "Tarvel FW Update developers <tarvel-update@example.org>")
# Each package's synopsis, then its extended description.
set(CPACK_COMPONENT_FLASH_DESCRIPTION
    "command-line firmware flasher for Tarvel devices through their bootloader
Erases, programs and verifies (CRC-16) a device's application flash from an
Intel HEX file over Ethernet UDP, a serial port or USB HID, and starts the
application. tarvel-flash is made for scripts, stations and production
lines: it flashes many boards at once, writes JSON Lines and exits with a
code per outcome. The package also holds a bootloader simulator
(tarvel-sim), the manual pages, bash completion and a udev rule that gives
the user at the seat access to the bootloader's USB HID device. It needs no
graphical libraries.")
set(CPACK_COMPONENT_UPDATE_DESCRIPTION
    "firmware updater window for Tarvel devices through their bootloader
The Tarvel FW Update window: connect to a device's bootloader over Ethernet
UDP, a serial port or USB HID, load an Intel HEX file, erase, program and
verify the flash (CRC-16), and start the application. The command-line
flasher comes with it, in tarvel-flash.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# hidapi's hidraw library is loaded at run time, so the binaries do not name it.
set(CPACK_DEBIAN_FLASH_PACKAGE_DEPENDS "libhidapi-hidraw0")
set(CPACK_DEBIAN_UPDATE_PACKAGE_DEPENDS "tarvel-flash (= ${PROJECT_VERSION}), libhidapi-hidraw0")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_CURRENT_BINARY_DIR})
include(CPack)
