# What a system install holds besides the programs: manual pages, bash completion and the udev
# rule. The Debian packages are made from this install by debian/ (dpkg-buildpackage).

find_program(SCDOC scdoc)
find_program(GZIP gzip REQUIRED)
# Each page: name.section, the component that installs it.
set(TARVEL_MAN_PAGES tarvel.3:dev)
if(TARVEL_BUILD_CLI)
  list(APPEND TARVEL_MAN_PAGES tarvel-flash.1:flash tarvel-sim.1:flash)
endif()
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

if(TARVEL_BUILD_CLI)
  install(FILES packaging/tarvel-flash.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tarvel-flash
          COMPONENT flash)
endif()
install(FILES packaging/70-tarvel-update.rules DESTINATION lib/udev/rules.d COMPONENT flash)
