# The client's Windows parts, included from client/CMakeLists.txt on WIN32 only: the
# announcement from the tray icon, the icons as .ico, the version resource and the application
# manifest, and what the installed qrb.exe needs beside it.
target_sources(qrb_widgets PRIVATE gui/QRBBalloonNotifier.cpp gui/QRBBalloonNotifier.h)
qt_add_resources(qrb_widgets windows_images
    PREFIX /images
    BASE resources/images
    FILES resources/images/tray.ico)

set(QRB_ICO ${CMAKE_CURRENT_SOURCE_DIR}/resources/images/qrb.ico)
set(QRB_RC_NAME qrb)
set(QRB_RC_DESCRIPTION "QRB, match-making at shared game tables")
set(QRB_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/qrb.manifest)
configure_file(resources/qrb.manifest ${QRB_MANIFEST} @ONLY)
configure_file(resources/qrb.rc.in ${CMAKE_CURRENT_BINARY_DIR}/qrb.rc @ONLY)
target_sources(qrb PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/qrb.rc)

# Beside qrb.exe: the Qt libraries and plugins it loads (Qt looks for plugins in the program's
# folder), and the compiler's runtime, which the -posix mingw-w64 links dynamically. Nothing
# else of Qt: the list is what a run of qrb.exe loads.
get_target_property(qrb_qtcore_dll Qt6::Core IMPORTED_LOCATION_RELEASE)
get_filename_component(qrb_qt_bin ${qrb_qtcore_dll} DIRECTORY)
get_filename_component(qrb_qt_prefix ${qrb_qt_bin} DIRECTORY)
set(qrb_qt_dlls Qt6Core Qt6Gui Qt6Widgets Qt6Network)
set(qrb_qt_plugins platforms/qwindows styles/qwindowsvistastyle tls/qschannelbackend
                   imageformats/qico)
foreach(dll ${qrb_qt_dlls})
    install(FILES ${qrb_qt_bin}/${dll}.dll DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()
foreach(plugin ${qrb_qt_plugins})
    get_filename_component(folder ${plugin} DIRECTORY)
    install(FILES ${qrb_qt_prefix}/plugins/${plugin}.dll
            DESTINATION ${CMAKE_INSTALL_BINDIR}/${folder})
endforeach()
set(qrb_runtime_dlls "")
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
        message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know where ${dll} is")
    endif()
    list(APPEND qrb_runtime_dlls ${found})
endforeach()
install(FILES ${qrb_runtime_dlls} DESTINATION ${CMAKE_INSTALL_BINDIR})
set(QRB_RUNTIME_DIRS ${qrb_qt_bin})
foreach(dll ${qrb_runtime_dlls})
    get_filename_component(dir ${dll} DIRECTORY)
    list(APPEND QRB_RUNTIME_DIRS ${dir})
endforeach()
list(REMOVE_DUPLICATES QRB_RUNTIME_DIRS)
set(QRB_RUNTIME_DIRS ${QRB_RUNTIME_DIRS} PARENT_SCOPE)
set(QRB_QT_PREFIX ${qrb_qt_prefix} PARENT_SCOPE)

# Qt's and the runtime's DLLs come with their symbols (59 MB against 25 MB stripped), and
# CPACK_STRIP_FILES strips only what install(TARGETS) installs: every installed .exe and .dll
# is stripped here, also for the installer and the zip, which install into a folder of theirs.
find_program(QRB_MINGW_STRIP NAMES x86_64-w64-mingw32-strip REQUIRED)
install(CODE "
    file(GLOB_RECURSE binaries \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/*.dll\"
                               \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/*.exe\")
    foreach(binary \${binaries})
        execute_process(COMMAND \"${QRB_MINGW_STRIP}\" --strip-unneeded \"\${binary}\"
                        RESULT_VARIABLE stripped)
        if(NOT stripped EQUAL 0)
            message(FATAL_ERROR \"stripping \${binary} failed\")
        endif()
    endforeach()")
