# Included by the install step (install(CODE) in OrvilInstall.cmake). There CMAKE_INSTALL_PREFIX is
# the prefix really installed to (`cmake --install --prefix DIR`, or CPack's /usr), so the man
# pages and the user unit name that prefix, not the one the build was configured with.
#
# orvil_install_prefixed(KIND man|unit|readme INPUT file NAME name DESTINATION dir)
#   man:    INPUT is the scdoc source with @VARIABLES@; installed as NAME.gz.
#   unit:   INPUT is a unit or D-Bus activation file template; it names the installed programs.
#   readme: INPUT is the top README; its links to the sources' READMEs name them as installed.
#   desktop: INPUT is a desktop file template (D-Bus activation, KRunner runner, search
#           provider, desktop entry) naming the installed OrvilIntentsExtension and its bus name.
# The caller sets ORVIL_INSTALL_WORK (a scratch folder of the build tree), ORVIL_SCDOC,
# ORVIL_GZIP, ORVIL_SED, ORVIL_MAN_EXAMPLES_LITERAL, PROJECT_VERSION and the folders relative to
# the prefix: ORVIL_BINDIR, ORVIL_DATA_DIR,
# ORVIL_DOC_DIR, ORVIL_BACKEND_DOC_DIR, ORVIL_SYSTEMD_USER_UNIT_DIR, ORVIL_DBUS_SERVICES_DIR,
# ORVIL_INTENTS_BUS_NAME and ORVIL_NOTIFICATION_BUS_NAME.

# `path` as the first word of an Exec= line, quoted when it holds more than letters, digits and
# "/._+,-@=:" (a prefix with a space). dbus: D-Bus activation files, which split Exec= as a shell
# does (single quotes, a quote in it written '\''). desktop: a desktop entry, whose quoted
# argument escapes " ` $ \ with a backslash, a backslash being written twice again as the value
# is a string, and whose "%" is written "%%".
function(orvil_exec_quoted out path style)
    if(path MATCHES "^[A-Za-z0-9/._+,@=:-]+$")
        set(${out} "${path}" PARENT_SCOPE)
        return()
    endif()
    if(style STREQUAL "dbus")
        string(REPLACE "'" "'\\''" quoted "${path}")
        set(quoted "'${quoted}'")
    elseif(style STREQUAL "desktop")
        string(REPLACE "\\" "\\\\\\\\" quoted "${path}")
        foreach(special "\"" "`" "$")
            string(REPLACE "${special}" "\\\\${special}" quoted "${quoted}")
        endforeach()
        string(REPLACE "%" "%%" quoted "${quoted}")
        set(quoted "\"${quoted}\"")
    else()
        message(FATAL_ERROR "orvil_exec_quoted: unknown style ${style}")
    endif()
    set(${out} "${quoted}" PARENT_SCOPE)
endfunction()

function(orvil_install_prefixed)
    cmake_parse_arguments(ARG "" "KIND;INPUT;NAME;DESTINATION" "" ${ARGN})
    foreach(dir BINDIR DATA_DIR DOC_DIR BACKEND_DOC_DIR SYSTEMD_USER_UNIT_DIR DBUS_SERVICES_DIR)
        cmake_path(ABSOLUTE_PATH ORVIL_${dir} BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
                   NORMALIZE OUTPUT_VARIABLE ORVIL_FULL_${dir})
    endforeach()
    set(ORVIL_BACKEND_EXECUTABLE "${ORVIL_FULL_BINDIR}/orvil-backend")
    set(ORVIL_INTENTS_EXECUTABLE "${ORVIL_FULL_BINDIR}/OrvilIntentsExtension")
    set(ORVIL_NOTIFICATION_SERVICE_EXECUTABLE "${ORVIL_FULL_BINDIR}/OrvilNotificationService")
    orvil_exec_quoted(ORVIL_INTENTS_EXEC_DBUS "${ORVIL_INTENTS_EXECUTABLE}" dbus)
    orvil_exec_quoted(ORVIL_INTENTS_EXEC_DESKTOP "${ORVIL_INTENTS_EXECUTABLE}" desktop)
    orvil_exec_quoted(ORVIL_NOTIFICATION_SERVICE_EXEC_DBUS
                      "${ORVIL_NOTIFICATION_SERVICE_EXECUTABLE}" dbus)
    # One scratch folder per destination, so two installs to different places do not meet.
    string(MD5 place "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    set(work "${ORVIL_INSTALL_WORK}/${place}")
    file(MAKE_DIRECTORY "${work}")
    set(output "${work}/${ARG_NAME}")

    if(ARG_KIND STREQUAL "man")
        configure_file("${ARG_INPUT}" "${output}.scd" @ONLY)
        # The examples' backslashes doubled for scdoc, as at build time (OrvilInstall.cmake).
        execute_process(COMMAND "${ORVIL_SED}" "${ORVIL_MAN_EXAMPLES_LITERAL}"
                        INPUT_FILE "${output}.scd" OUTPUT_FILE "${output}.scdoc"
                        RESULT_VARIABLE failed)
        if(NOT failed)
            execute_process(COMMAND "${ORVIL_SCDOC}" INPUT_FILE "${output}.scdoc"
                            OUTPUT_FILE "${output}" RESULT_VARIABLE failed)
        endif()
        if(NOT failed)
            execute_process(COMMAND "${ORVIL_GZIP}" -9n INPUT_FILE "${output}"
                            OUTPUT_FILE "${output}.gz" RESULT_VARIABLE failed)
        endif()
        if(failed)
            message(FATAL_ERROR "cannot make the man page ${ARG_NAME}: ${failed}")
        endif()
        set(output "${output}.gz")
    elseif(ARG_KIND STREQUAL "unit" OR ARG_KIND STREQUAL "desktop")
        configure_file("${ARG_INPUT}" "${output}" @ONLY)
    elseif(ARG_KIND STREQUAL "readme")
        file(READ "${ARG_INPUT}" text)
        file(RELATIVE_PATH backend_docs "${ORVIL_FULL_DOC_DIR}" "${ORVIL_FULL_BACKEND_DOC_DIR}")
        foreach(program OrvilIntentsExtension OrvilNotificationService orvil-host)
            string(REPLACE "(apps/${program}/README.md)" "(${program}.md)" text "${text}")
        endforeach()
        string(REPLACE "(apps/orvil-backend/README.md)" "(${backend_docs}/README.md)" text
                       "${text}")
        string(REPLACE "(docs/architecture.md)" "(architecture.md)" text "${text}")
        file(WRITE "${output}" "${text}")
    else()
        message(FATAL_ERROR "orvil_install_prefixed: unknown KIND ${ARG_KIND}")
    endif()
    cmake_path(ABSOLUTE_PATH ARG_DESTINATION BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE)
    file(INSTALL DESTINATION "${ARG_DESTINATION}" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${output}")
endfunction()
