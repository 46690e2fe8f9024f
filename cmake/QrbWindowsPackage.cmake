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
set(CPACK_PACKAGE_EXECUTABLES qrb QRB)
set(CPACK_NSIS_DISPLAY_NAME QRB)
set(CPACK_NSIS_PACKAGE_NAME QRB)
set(CPACK_NSIS_INSTALLED_ICON_NAME qrb.exe)
set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/client/resources/images/qrb.ico)
set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/client/resources/images/qrb.ico)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# Debian's makensis makes 32-bit installers by default, which a 64-bit-only wine cannot run.
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
# $LOCALAPPDATA\Programs is where Windows puts programs installed for one user.
set(CPACK_NSIS_INSTALL_ROOT "$LOCALAPPDATA\\Programs")
# CMake's own NSIS template asks for an administrator, and for one (which a wine user always is)
# installs for all users, in HKLM and the common Start menu; for anyone else it installs into
# Documents. The same template with one user's context throughout, and its install root:
file(READ ${CMAKE_ROOT}/Modules/Internal/CPack/NSIS.template.in qrb_nsis_template)
string(REPLACE "RequestExecutionLevel admin" "RequestExecutionLevel user" qrb_nsis_template
               "${qrb_nsis_template}")
string(REPLACE "SetShellVarContext all" "SetShellVarContext current" qrb_nsis_template
               "${qrb_nsis_template}")
string(REPLACE "StrCpy $INSTDIR \"$DOCUMENTS\\@CPACK_PACKAGE_INSTALL_DIRECTORY@\""
               "StrCpy $INSTDIR \"@CPACK_NSIS_INSTALL_ROOT@\\@CPACK_PACKAGE_INSTALL_DIRECTORY@\""
               qrb_nsis_template "${qrb_nsis_template}")
file(WRITE ${PROJECT_BINARY_DIR}/nsis/NSIS.template.in "${qrb_nsis_template}")
list(PREPEND CPACK_MODULE_PATH ${PROJECT_BINARY_DIR}/nsis)
# What QRB itself wrote outside its folder and would otherwise outlive it: its start at login.
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS
    "DeleteRegValue HKCU 'Software\\Microsoft\\Windows\\CurrentVersion\\Run' 'QRB'")
