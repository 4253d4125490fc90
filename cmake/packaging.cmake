# What a system install holds besides the programs: manual pages, bash completion, the udev
# rule and the packages' documents; and two Debian packages (cpack -G DEB): tarvel-flash (the
# command line, the simulator and all that serves them, no Qt) and tarvel-update (the window,
# on top of tarvel-flash of the same version).

find_program(SCDOC scdoc)
find_program(GZIP gzip REQUIRED)
# Each page: name.section, the component that installs it.
set(TARVEL_MAN_PAGES tarvel-flash.1:flash tarvel-sim.1:flash tarvel.3:dev)
if(TARVEL_BUILD_UI)
  list(APPEND TARVEL_MAN_PAGES tarvel-update.1:update)
endif()
if(SCDOC)
  set(pages)
  foreach(entry IN LISTS TARVEL_MAN_PAGES)
    string(REPLACE ":" ";" entry ${entry})
    list(GET entry 0 page)
    list(GET entry 1 component)
    string(REGEX REPLACE ".*[.]" "" section ${page})
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/packaging/man/${page}.scd)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
      # No hyphenation and no justification: paths and options stay whole on a line.
      COMMAND sh -c "'${SCDOC}' < '${source}' > '${out}.roff' && sed -e '/^[.]TH /a .nh' -e '/^[.]TH /a .ad l' '${out}.roff' | '${GZIP}' -9n > '${out}' && rm '${out}.roff'"
      DEPENDS ${source}
      VERBATIM)
    list(APPEND pages ${out})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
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
set(TARVEL_PACKAGE_flash tarvel-flash)
set(TARVEL_PACKAGE_update tarvel-update)
set(TARVEL_PACKAGE_lib libtarvel1)
set(TARVEL_PACKAGE_dev libtarvel-dev)
set(TARVEL_PACKAGE_python python3-tarvel)
set(doc_targets)
foreach(component flash update lib dev python)
  set(TARVEL_PACKAGE ${TARVEL_PACKAGE_${component}})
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
set(CPACK_COMPONENTS_ALL flash lib dev python)
if(TARVEL_BUILD_UI)
  list(APPEND CPACK_COMPONENTS_ALL update)
endif()
set(CPACK_DEBIAN_FLASH_PACKAGE_NAME tarvel-flash)
set(CPACK_DEBIAN_UPDATE_PACKAGE_NAME tarvel-update)
set(CPACK_DEBIAN_LIB_PACKAGE_NAME libtarvel1)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtarvel-dev)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-tarvel)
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
set(CPACK_COMPONENT_LIB_DESCRIPTION
    "Tarvel device flasher library
libtarvel loads a firmware file once and flashes Tarvel devices through their
bootloader over Ethernet UDP, a serial port or USB HID: erase, program, verify
(CRC-16) and start the application, from any program through a C interface.
Many devices may be flashed at once from one process.")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Tarvel device flasher library - development files
The C header tarvel.h, the link to libtarvel, its pkg-config file and CMake
package (find_package(Tarvel), target Tarvel::tarvel), the manual page
tarvel(3) and an example program that flashes one device.")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "Tarvel device flasher for Python, with a pytest plugin
The tarvel module flashes Tarvel devices through libtarvel (ctypes, nothing to
compile): firmware files, devices as context managers, progress callbacks and
one exception per failure. Its pytest plugin flashes the boards a test
session names before the tests that need them.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(TARVEL_DEB_ARCH) # a cross build (cmake/linux-arm64.cmake): the target's architecture
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TARVEL_DEB_ARCH})
endif()
# hidapi's hidraw library is loaded at run time, so the binaries do not name it.
set(CPACK_DEBIAN_FLASH_PACKAGE_DEPENDS "libhidapi-hidraw0")
set(CPACK_DEBIAN_UPDATE_PACKAGE_DEPENDS "tarvel-flash (= ${PROJECT_VERSION}), libhidapi-hidraw0")
set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "libhidapi-hidraw0")
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# The library's shlibs file and its ldconfig trigger, as Debian's policy has them.
configure_file(packaging/libtarvel1/shlibs.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/libtarvel1/shlibs
               @ONLY)
configure_file(packaging/libtarvel1/triggers ${CMAKE_CURRENT_BINARY_DIR}/packaging/libtarvel1/triggers
               COPYONLY)
# (CPack also writes postinst and postrm scripts that call ldconfig; ./run package takes them
# out, the trigger doing their work.)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/packaging/libtarvel1/shlibs
                                           ${CMAKE_CURRENT_BINARY_DIR}/packaging/libtarvel1/triggers)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libtarvel1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, libtarvel1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-pytest")
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_CURRENT_BINARY_DIR})
include(CPack)
