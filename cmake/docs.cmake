# The manual as HTML (docs/*.md through mkdocs.yml, Debian's mkdocs, --strict: a warning fails
# the build) into docs-site/ of the build tree: installed with the library's SDK on Linux
# (share/doc/libtarvel-dev/html), put beside the programs in the Windows zip (docs/). The same
# pages from the same files: SOURCE_DATE_EPOCH, where the build has one, dates the sitemap.
find_program(MKDOCS_PROGRAM mkdocs REQUIRED)
file(GLOB docs_inputs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png
     ${PROJECT_SOURCE_DIR}/packaging/docs-theme/*)
set(TARVEL_DOCS_SITE ${PROJECT_BINARY_DIR}/docs-site)
add_custom_command(
  OUTPUT ${TARVEL_DOCS_SITE}/index.html
  COMMAND ${MKDOCS_PROGRAM} build --strict --quiet --config-file ${PROJECT_SOURCE_DIR}/mkdocs.yml
          --site-dir ${TARVEL_DOCS_SITE}
  DEPENDS ${PROJECT_SOURCE_DIR}/mkdocs.yml ${docs_inputs}
  COMMENT "The manual as HTML"
  VERBATIM)
add_custom_target(docs ALL DEPENDS ${TARVEL_DOCS_SITE}/index.html)
if(NOT WIN32)
  # The sitemap is for a web server's crawlers, not for pages read from the disk.
  install(DIRECTORY ${TARVEL_DOCS_SITE}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libtarvel-dev/html
          COMPONENT dev PATTERN "sitemap.xml*" EXCLUDE)
endif()
