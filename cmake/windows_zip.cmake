# The Windows zip: tarvel-flash.exe, README.txt, the licence and the example firmware, built with
# everything else into build-win/tarvel-flash-VERSION-win64.zip. Text files get Windows line ends.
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
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_BINARY_DIR}/zip-text/README.txt
          ${CMAKE_CURRENT_BINARY_DIR}/zip-text/LICENSE.txt ${zip_stage}/
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/examples/blinky.hex
          ${zip_stage}/examples/
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_CURRENT_BINARY_DIR}/zip
          ${CMAKE_COMMAND} -E tar cf ${CMAKE_CURRENT_BINARY_DIR}/${zip_name}.zip --format=zip
          ${zip_name}
  DEPENDS tarvel-flash ${CMAKE_CURRENT_BINARY_DIR}/zip-text/README.txt
          ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/examples/blinky.hex
  COMMENT "Packing ${zip_name}.zip")
add_custom_target(windows_zip ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${zip_name}.zip)
