# The Windows packages, built with everything else: the zip build-win/tarvel-flash-VERSION-win64.zip
# (tarvel-flash.exe, tarvel-update.exe, README.txt, the licence and the example firmware) and,
# where NSIS is installed, the installer build-win/tarvel-update-VERSION-setup-win64.exe of the
# same files. Text files get Windows line ends; the programs are stripped.
set(zip_name tarvel-flash-${PROJECT_VERSION}-win64)
set(zip_stage ${CMAKE_CURRENT_BINARY_DIR}/zip/${zip_name})
configure_file(packaging/windows/README.txt ${CMAKE_CURRENT_BINARY_DIR}/zip-text/README.txt
               @ONLY NEWLINE_STYLE CRLF)
file(READ LICENSE licence_text)
string(REPLACE "\n" "\r\n" licence_text "${licence_text}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/zip-text/LICENSE.txt "${licence_text}")
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${zip_name}.zip
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${zip_stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${zip_stage}/examples
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tarvel-flash> ${zip_stage}/tarvel-flash.exe
  COMMAND ${CMAKE_STRIP} ${zip_stage}/tarvel-flash.exe
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tarvel-update> ${zip_stage}/tarvel-update.exe
  COMMAND ${CMAKE_STRIP} ${zip_stage}/tarvel-update.exe
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_BINARY_DIR}/zip-text/README.txt
          ${CMAKE_CURRENT_BINARY_DIR}/zip-text/LICENSE.txt ${zip_stage}/
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/examples/blinky.hex
          ${zip_stage}/examples/
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_CURRENT_BINARY_DIR}/zip
          ${CMAKE_COMMAND} -E tar cf ${CMAKE_CURRENT_BINARY_DIR}/${zip_name}.zip --format=zip
          ${zip_name}
  DEPENDS tarvel-flash tarvel-update ${CMAKE_CURRENT_BINARY_DIR}/zip-text/README.txt
          ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/examples/blinky.hex
  COMMENT "Packing ${zip_name}.zip")
add_custom_target(windows_zip ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${zip_name}.zip)

find_program(MAKENSIS_PROGRAM makensis)
if(MAKENSIS_PROGRAM)
  set(setup_name tarvel-update-${PROJECT_VERSION}-setup-win64.exe)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${setup_name}
    COMMAND ${MAKENSIS_PROGRAM} -V2 -DVERSION=${PROJECT_VERSION} -DFILE_VERSION=${TARVEL_FILE_VERSION}
            -DSTAGE=${zip_stage} -DOUTFILE=${CMAKE_CURRENT_BINARY_DIR}/${setup_name}
            ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/installer.nsi
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${zip_name}.zip
            ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/installer.nsi
    COMMENT "Building the installer ${setup_name}")
  add_custom_target(windows_installer ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${setup_name})
endif()
