# Run by `cmake --install` and by cpack: the service's unit and its defaults file name the
# installed program and each other, so they are made now, from the prefix given at install
# time: /usr for the package, ~/.local or any other for a user's install. As GNUInstallDirs has
# it, the prefix /usr keeps its configuration in /etc, /opt/NAME in /etc/opt/NAME.
# The rule sets QRB_DEPLOY_SOURCE, QRB_BINDIR and QRB_SYSCONFDIR (relative or absolute).
function(qrb_absolute var dir)
    if(IS_ABSOLUTE "${dir}")
        set(${var} "${dir}" PARENT_SCOPE)
    elseif(dir STREQUAL "etc" AND CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
        set(${var} "/etc" PARENT_SCOPE)
    elseif(dir STREQUAL "etc" AND CMAKE_INSTALL_PREFIX MATCHES "^/opt/(.+)$")
        set(${var} "/etc/opt/${CMAKE_MATCH_1}" PARENT_SCOPE)
    else()
        set(${var} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
    endif()
endfunction()

# Written straight to the destination: the build folder need not be writable by whoever
# installs.
function(qrb_install_configured source destination)
    file(READ "${source}" text)
    string(CONFIGURE "${text}" text @ONLY)
    message(STATUS "Installing: $ENV{DESTDIR}${destination}")
    file(WRITE "$ENV{DESTDIR}${destination}" "${text}")
endfunction()

qrb_absolute(QRB_BINDIR "${QRB_BINDIR}")
qrb_absolute(QRB_SYSCONFDIR "${QRB_SYSCONFDIR}")
set(qrb_unit "${CMAKE_INSTALL_PREFIX}/lib/systemd/system/qrb-matchmaker.service")
set(qrb_defaults "${QRB_SYSCONFDIR}/default/qrb-matchmaker")
qrb_install_configured("${QRB_DEPLOY_SOURCE}/qrb-matchmaker.service.in" "${qrb_unit}")
qrb_install_configured("${QRB_DEPLOY_SOURCE}/qrb-matchmaker.default" "${qrb_defaults}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${qrb_unit}" "${qrb_defaults}")
