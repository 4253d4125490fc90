# The Windows packages, built with everything else: the zip build-win/tarvel-flash-VERSION-win64.zip
# (tarvel-flash.exe, tarvel-update.exe, README.txt, the licence, the example firmware, the SDK
# of libtarvel: sdk/include/tarvel.h, sdk/bin/tarvel.dll, sdk/lib/tarvel.lib for Microsoft's
# linker and sdk/lib/libtarvel.dll.a for MinGW's, sdk/examples/flash.c, and the Python module
# python/tarvel, and the manual as HTML in docs/ where it is built) and,
# where NSIS is installed, the installer build-win/tarvel-update-VERSION-setup-win64.exe of the
# same files. Text files get Windows line ends; the programs are stripped.
set(zip_name tarvel-flash-${PROJECT_VERSION}-win64)
# Debian's own Python first (its zlib makes the zip's bytes).
find_program(TARVEL_PYTHON NAMES python3 HINTS /usr/bin REQUIRED)
set(zip_stage ${CMAKE_CURRENT_BINARY_DIR}/zip/${zip_name})
# A release signs the programs, the DLL and the installer (tools/sign_windows.sh, Authenticode)
# as they are made: before they are zipped and packed, the installer last.
set(TARVEL_SIGN_COMMAND "" CACHE STRING "Signs the files it is given, in place (tools/sign_windows.sh)")
set(sign_stage)
set(sign_setup)
set(docs_stage)
set(docs_depends)
if(TARVEL_BUILD_DOCS)
  set(docs_stage COMMAND ${CMAKE_COMMAND} -E copy_directory ${TARVEL_DOCS_SITE} ${zip_stage}/docs)
  set(docs_depends docs ${TARVEL_DOCS_SITE}/index.html)
endif()
if(TARVEL_SIGN_COMMAND)
  set(sign_stage COMMAND ${TARVEL_SIGN_COMMAND} ${zip_stage}/tarvel-flash.exe
                 ${zip_stage}/tarvel-update.exe ${zip_stage}/sdk/bin/tarvel.dll)
endif()
configure_file(packaging/windows/README.txt ${CMAKE_CURRENT_BINARY_DIR}/zip-text/README.txt
               @ONLY NEWLINE_STYLE CRLF)
file(READ LICENSE licence_text)
string(REPLACE "\n" "\r\n" licence_text "${licence_text}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/zip-text/LICENSE.txt "${licence_text}")
# The import library for Microsoft's linker, made from the same .def file that the DLL exports.
# Its members are named after the temporary prefix, never after the build folder.
find_program(DLLTOOL NAMES ${TOOLCHAIN_PREFIX}-dlltool x86_64-w64-mingw32-dlltool REQUIRED)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/tarvel.lib
  COMMAND ${DLLTOOL} -m i386:x86-64 -d ${CMAKE_CURRENT_SOURCE_DIR}/capi/tarvel.def -D tarvel.dll
          -t tarvel -l tarvel.lib
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/capi/tarvel.def
  COMMENT "Making tarvel.lib from tarvel.def")
set(python_files ${CMAKE_CURRENT_SOURCE_DIR}/python/tarvel/__init__.py
                 ${CMAKE_CURRENT_SOURCE_DIR}/python/tarvel/pytest_plugin.py
                 ${CMAKE_CURRENT_SOURCE_DIR}/python/tarvel/py.typed)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${zip_name}.zip
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${zip_stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${zip_stage}/examples ${zip_stage}/sdk/include
          ${zip_stage}/sdk/bin ${zip_stage}/sdk/lib ${zip_stage}/sdk/examples ${zip_stage}/python/tarvel
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/include/tarvel.h
          ${zip_stage}/sdk/include/
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tarvel> ${zip_stage}/sdk/bin/tarvel.dll
  COMMAND ${CMAKE_STRIP} ${zip_stage}/sdk/bin/tarvel.dll
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_BINARY_DIR}/tarvel.lib
          $<TARGET_LINKER_FILE:tarvel> ${zip_stage}/sdk/lib/
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/examples/c/flash.c
          ${zip_stage}/sdk/examples/
  COMMAND ${CMAKE_COMMAND} -E copy ${python_files} ${zip_stage}/python/tarvel/
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tarvel-flash> ${zip_stage}/tarvel-flash.exe
  COMMAND ${CMAKE_STRIP} ${zip_stage}/tarvel-flash.exe
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tarvel-update> ${zip_stage}/tarvel-update.exe
  COMMAND ${CMAKE_STRIP} ${zip_stage}/tarvel-update.exe
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_BINARY_DIR}/zip-text/README.txt
          ${CMAKE_CURRENT_BINARY_DIR}/zip-text/LICENSE.txt ${zip_stage}/
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/examples/blinky.hex
          ${zip_stage}/examples/
  ${docs_stage}
  ${sign_stage}
  # The same bytes from the same files: sorted, one time for all (SOURCE_DATE_EPOCH).
  COMMAND ${TARVEL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tools/make_zip.py
          ${CMAKE_CURRENT_BINARY_DIR}/${zip_name}.zip ${zip_stage}
  DEPENDS tarvel-flash tarvel-update tarvel ${CMAKE_CURRENT_BINARY_DIR}/tarvel.lib ${python_files}
          ${CMAKE_CURRENT_SOURCE_DIR}/include/tarvel.h ${CMAKE_CURRENT_SOURCE_DIR}/examples/c/flash.c
          ${CMAKE_CURRENT_BINARY_DIR}/zip-text/README.txt
          ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/examples/blinky.hex
          ${CMAKE_CURRENT_SOURCE_DIR}/tools/make_zip.py ${docs_depends}
  COMMENT "Packing ${zip_name}.zip")
add_custom_target(windows_zip ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${zip_name}.zip)

find_program(MAKENSIS_PROGRAM makensis)
if(MAKENSIS_PROGRAM)
  set(setup_name tarvel-update-${PROJECT_VERSION}-setup-win64.exe)
  set(sign_uninstaller)
  if(TARVEL_SIGN_COMMAND)
    set(sign_uninstaller -DSIGN_COMMAND=${TARVEL_SIGN_COMMAND})
    set(sign_setup COMMAND ${TARVEL_SIGN_COMMAND} ${CMAKE_CURRENT_BINARY_DIR}/${setup_name})
  endif()
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${setup_name}
    COMMAND ${MAKENSIS_PROGRAM} -V2 -DVERSION=${PROJECT_VERSION} -DFILE_VERSION=${TARVEL_FILE_VERSION}
            -DSTAGE=${zip_stage} -DICON=${PROJECT_SOURCE_DIR}/ui/resources/tarvel-update.ico
            -DOUTFILE=${CMAKE_CURRENT_BINARY_DIR}/${setup_name} ${sign_uninstaller}
            ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/installer.nsi
    ${sign_setup}
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${zip_name}.zip
            ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/installer.nsi
            ${PROJECT_SOURCE_DIR}/ui/resources/tarvel-update.ico
    COMMENT "Building the installer ${setup_name}")
  add_custom_target(windows_installer ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${setup_name})
endif()
