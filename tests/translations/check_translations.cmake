# Fails when a shipped .ts file is not complete and current: every text of the sources must have
# a finished translation, and no entry may be left over from a text the sources no longer have.
# The sources are read afresh with lupdate into a copy, so a text added to the code without a
# run of update_translations shows as unfinished.
#   cmake -DLUPDATE=... -DLRELEASE=... -DSOURCES_LIST=file.lst -DTS_DIR=dir -DWORK_DIR=dir -P this
foreach(var LUPDATE LRELEASE SOURCES_LIST TS_DIR WORK_DIR)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

file(GLOB ts_files "${TS_DIR}/*.ts")
if(NOT ts_files)
    message(FATAL_ERROR "no .ts file in ${TS_DIR}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

set(failures 0)
foreach(ts ${ts_files})
    get_filename_component(name "${ts}" NAME)
    set(problems "")

    # What lrelease makes of the file as it is committed.
    execute_process(COMMAND "${LRELEASE}" "${ts}" -qm "${WORK_DIR}/${name}.qm"
                    OUTPUT_VARIABLE released ERROR_VARIABLE released RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        list(APPEND problems "lrelease failed: ${released}")
    endif()
    if(released MATCHES "([1-9][0-9]*) unfinished")
        list(APPEND problems "${CMAKE_MATCH_1} unfinished translation(s)")
    endif()
    if(released MATCHES "Ignored ([0-9]+) untranslated")
        list(APPEND problems "${CMAKE_MATCH_1} untranslated source text(s)")
    endif()

    # The same file brought up to date with the sources, obsolete entries kept.
    file(COPY "${ts}" DESTINATION "${WORK_DIR}")
    execute_process(COMMAND "${LUPDATE}" "@${SOURCES_LIST}" -locations none -ts "${WORK_DIR}/${name}"
                    OUTPUT_VARIABLE updated ERROR_VARIABLE updated RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        list(APPEND problems "lupdate failed: ${updated}")
    endif()
    if(updated MATCHES "[Cc]annot invoke tr|without context|[Uu]nterminated")
        list(APPEND problems "lupdate: ${updated}")
    endif()
    file(READ "${WORK_DIR}/${name}" content)
    foreach(type unfinished vanished obsolete)
        string(REGEX MATCHALL "type=\"${type}\"" found "${content}")
        list(LENGTH found count)
        if(count GREATER 0)
            list(APPEND problems "${count} ${type} entr(y/ies) once brought up to date with the sources")
        endif()
    endforeach()
    string(REGEX MATCHALL "<translation></translation>|<translation/>|<numerusform></numerusform>|<numerusform/>"
           empty "${content}")
    list(LENGTH empty count)
    if(count GREATER 0)
        list(APPEND problems "${count} empty translation(s)")
    endif()

    if(problems)
        math(EXPR failures "${failures} + 1")
        string(REPLACE ";" "\n    " problems "${problems}")
        message("${name}:\n    ${problems}")
        # The entries in question, for the one who mends it.
        string(REGEX MATCHALL "<source>[^<]*</source>[^/]*<translation type=\"(unfinished|vanished|obsolete)\""
               entries "${content}")
        foreach(entry ${entries})
            string(REGEX REPLACE "<source>([^<]*)</source>.*type=\"([a-z]+)\"" "    \\2: \\1" entry "${entry}")
            message("${entry}")
        endforeach()
    else()
        string(REGEX MATCH "Generated ([0-9]+) translation" generated "${released}")
        message("${name}: complete (${CMAKE_MATCH_1} translations)")
    endif()
endforeach()

if(failures GREATER 0)
    message(FATAL_ERROR "${failures} .ts file(s) incomplete or out of date: run "
                        "`cmake --build build/default --target update_translations` (it drops "
                        "what vanished) and translate what is unfinished")
endif()
