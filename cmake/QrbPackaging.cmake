# What a Debian package and a `cmake --install` of the programs add around them: manual pages
# and a stripping fit for a distribution.

# The manual pages are made by help2man from each program's --help and --version, with the
# sections of its include file (FILES, ENVIRONMENT, EXIT STATUS): the options are written down
# once, in the program. Without help2man the programs still build, with a warning, since only
# the package needs the pages (./dev package installs help2man; lintian fails without them).
set(qrb_man_pages OFF)
if(UNIX AND NOT APPLE AND NOT CMAKE_CROSSCOMPILING)
    find_program(QRB_HELP2MAN help2man)
    find_program(QRB_GZIP gzip)
    if(QRB_HELP2MAN AND QRB_GZIP)
        set(qrb_man_pages ON)
    else()
        message(WARNING "help2man or gzip is missing: the manual pages qrb(1) and "
                        "qrb-matchmaker(1) are not made, and a package built here lacks them "
                        "(Debian: apt-get install help2man)")
    endif()
endif()

# qrb_man_page(TARGET INCLUDE): TARGET(1) from TARGET's --help and INCLUDE, made each time TARGET
# is linked, installed as share/man/man1/TARGET.1.gz.
function(qrb_man_page target include)
    if(NOT qrb_man_pages)
        return()
    endif()
    set(page ${CMAKE_CURRENT_BINARY_DIR}/${target}.1)
    # Run by its name from its folder, so the usage line reads "qrb [options]"; defaults that
    # come from the builder's home (the matchmaker's database) read "~" instead; no leak report
    # from a sanitizer build at help's exit().
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E env --unset=XDG_STATE_HOME --unset=XDG_CONFIG_HOME
                "HOME=~" "PATH=$<TARGET_FILE_DIR:${target}>:/usr/bin:/bin" LC_ALL=C.UTF-8
                LANGUAGE=en ASAN_OPTIONS=detect_leaks=0
                ${QRB_HELP2MAN} --no-info --section=1 --include=${include} --output=${page}
                $<TARGET_FILE_NAME:${target}>
        COMMAND ${QRB_GZIP} -9nf ${page}
        COMMENT "Making the manual page ${target}(1)"
        VERBATIM)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

# qrb_strip_comment(TARGET): when the install strips (cpack, `cmake --install --strip`), also the
# compilers' .comment section goes, as Debian's own packages have it.
function(qrb_strip_comment target)
    if(NOT CMAKE_STRIP OR NOT UNIX OR APPLE)
        return()
    endif()
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>\"
                    COMMAND_ERROR_IS_FATAL ANY)
endif()")
endfunction()
