# cpack on Windows builds: QRB-<version>-win64.exe, an NSIS installer for this user alone (no
# administrator: it installs under %LOCALAPPDATA% and writes only HKCU), and the same files as
# QRB-<version>-win64.zip, to run from any folder.
set(CPACK_GENERATOR NSIS ZIP)
# The zip holds the program folder itself, whatever prefix the Debian package uses.
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_PACKAGE_NAME QRB)
set(CPACK_PACKAGE_FILE_NAME QRB-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY QRB)
# The installer keeps its own key under Software\<vendor>: not Software\QRB\QRB, which holds
# QRB's settings and which the uninstaller deletes whole.
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "QRB Installer")
set(CPACK_NSIS_DISPLAY_NAME QRB)
set(CPACK_NSIS_PACKAGE_NAME QRB)
set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/client/resources/images/qrb.ico)
set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/client/resources/images/qrb.ico)
set(CPACK_QRB_WIZARD_BITMAP ${PROJECT_SOURCE_DIR}/client/resources/images/installer-wizard.bmp)
# The licence page wraps the text to its own width: each paragraph goes to it as one line.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE qrb_license)
string(REGEX REPLACE "([^\n])\n([^\n])" "\\1 \\2" qrb_license "${qrb_license}")
file(WRITE ${PROJECT_BINARY_DIR}/nsis/LICENSE.txt "${qrb_license}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_BINARY_DIR}/nsis/LICENSE.txt)
set(CPACK_QRB_COPYRIGHT "${QRB_COPYRIGHT}")
# Debian's makensis makes 32-bit installers by default, which a 64-bit-only wine cannot run.
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
# CMake's own NSIS template installs for all users, with an administrator; ours installs for
# one user, closes a running QRB before it replaces or removes the files, and upgrades in place.
list(PREPEND CPACK_MODULE_PATH ${PROJECT_SOURCE_DIR}/packaging/windows)
