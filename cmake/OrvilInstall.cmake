# Install rules, man pages, the systemd user unit and the Debian packages (CPack DEB).
# Two components, one package each: "orvil" (the two extensions and orvil-host) and "backend"
# (orvil-backend and its user unit). Nothing of the tests, benchmarks or fuzzers is installed.
include(GNUInstallDirs)

set(ORVIL_PACKAGE_MAINTAINER "Orvil maintainers <maintainers@orvil.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")
set(ORVIL_SYSTEMD_USER_UNIT_DIR "lib/systemd/user"
    CACHE PATH "Where the systemd user unit goes, relative to the install prefix")

set(ORVIL_PROGRAMS OrvilIntentsExtension OrvilNotificationService orvil-host orvil-backend)
set(ORVIL_DATA_DIR ${CMAKE_INSTALL_DATAROOTDIR})
set(ORVIL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/orvil)
set(ORVIL_BACKEND_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/orvil-backend)
set(staging ${CMAKE_BINARY_DIR}/packaging)
set(ORVIL_DBUS_SERVICES_DIR ${CMAKE_INSTALL_DATAROOTDIR}/dbus-1/services)
set(ORVIL_NOTIFICATION_BUS_NAME ${ORVIL_HOST_BUNDLE_ID}.OrvilNotificationService)
# Where the man pages made at build time say things are. The installed pages and unit are made
# again by the install step for the prefix it installs to (below), so `cmake --install --prefix
# DIR` names DIR in them.
foreach(dir DATA_DIR DOC_DIR BACKEND_DOC_DIR SYSTEMD_USER_UNIT_DIR DBUS_SERVICES_DIR)
    cmake_path(ABSOLUTE_PATH ORVIL_${dir} BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX}
               OUTPUT_VARIABLE ORVIL_FULL_${dir})
endforeach()

function(orvil_component_of program out)
    if(program STREQUAL "orvil-backend")
        set(${out} backend PARENT_SCOPE)
    else()
        set(${out} orvil PARENT_SCOPE)
    endif()
endfunction()

# --- Man pages: one scdoc source each in docs/man, made into roff and gzipped at build time.
find_program(ORVIL_SCDOC scdoc)
find_program(ORVIL_GZIP gzip)
find_program(ORVIL_SED sed)
if(NOT ORVIL_SCDOC OR NOT ORVIL_GZIP OR NOT ORVIL_SED)
    message(FATAL_ERROR "scdoc, gzip and sed make the man pages; scripts/install-deps installs them")
endif()
# The examples in the sources are written as they are to be typed: scdoc would take a backslash in
# them as an escape (a quote's backslash would be lost, one at a line's end would vanish), so every
# backslash inside a ``` block is doubled before scdoc reads the page.
set(ORVIL_MAN_EXAMPLES_LITERAL "/^[[:space:]]*```/,/^[[:space:]]*```/s/\\\\/\\\\\\\\/g")

# The bus name of `OrvilIntentsExtension serve`, which its desktop files name.
set(ORVIL_INTENTS_BUS_NAME ${ORVIL_HOST_BUNDLE_ID}.OrvilIntentsExtension)

# What the install step's own code needs (cmake/OrvilInstallPrefixed.cmake), as CMake code.
string(CONCAT ORVIL_INSTALL_PREFIXED_SETUP
    "include(\"${PROJECT_SOURCE_DIR}/cmake/OrvilInstallPrefixed.cmake\")\n"
    "set(ORVIL_INSTALL_WORK \"${staging}/install\")\n"
    "set(ORVIL_SCDOC \"${ORVIL_SCDOC}\")\n"
    "set(ORVIL_GZIP \"${ORVIL_GZIP}\")\n"
    "set(ORVIL_SED \"${ORVIL_SED}\")\n"
    "set(ORVIL_MAN_EXAMPLES_LITERAL [==[${ORVIL_MAN_EXAMPLES_LITERAL}]==])\n"
    "set(PROJECT_VERSION \"${PROJECT_VERSION}\")\n"
    "set(ORVIL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")\n"
    "set(ORVIL_DATA_DIR \"${ORVIL_DATA_DIR}\")\n"
    "set(ORVIL_DOC_DIR \"${ORVIL_DOC_DIR}\")\n"
    "set(ORVIL_BACKEND_DOC_DIR \"${ORVIL_BACKEND_DOC_DIR}\")\n"
    "set(ORVIL_SYSTEMD_USER_UNIT_DIR \"${ORVIL_SYSTEMD_USER_UNIT_DIR}\")\n"
    "set(ORVIL_INTENTS_BUS_NAME \"${ORVIL_INTENTS_BUS_NAME}\")\n"
    "set(ORVIL_DBUS_SERVICES_DIR \"${ORVIL_DBUS_SERVICES_DIR}\")\n"
    "set(ORVIL_NOTIFICATION_BUS_NAME \"${ORVIL_NOTIFICATION_BUS_NAME}\")\n")

# install(CODE) that makes `input` for the prefix being installed to and installs it as `name`
# into `destination` (see cmake/OrvilInstallPrefixed.cmake).
function(orvil_install_for_prefix kind input name destination component)
    install(CODE "${ORVIL_INSTALL_PREFIXED_SETUP}orvil_install_prefixed(KIND ${kind} INPUT \"${input}\" NAME \"${name}\" DESTINATION \"${destination}\")"
            COMPONENT ${component})
endfunction()

set(ORVIL_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(man_outputs)
foreach(program IN LISTS ORVIL_PROGRAMS)
    set(source ${ORVIL_MAN_DIR}/${program}.1.scd)
    set(page ${ORVIL_MAN_DIR}/${program}.1)
    configure_file(${PROJECT_SOURCE_DIR}/docs/man/${program}.1.scd ${source} @ONLY)
    add_custom_command(
        OUTPUT ${page} ${page}.gz
        COMMAND sh -c "\"$4\" \"$5\" < \"$1\" | \"$0\" > \"$2\" && \"$3\" -9n < \"$2\" > \"$2.gz\""
                ${ORVIL_SCDOC} ${source} ${page} ${ORVIL_GZIP} ${ORVIL_SED}
                ${ORVIL_MAN_EXAMPLES_LITERAL}
        DEPENDS ${source}
        COMMENT "Man page ${program}(1)"
        VERBATIM)
    list(APPEND man_outputs ${page} ${page}.gz)
    orvil_component_of(${program} component)
    orvil_install_for_prefix(man ${PROJECT_SOURCE_DIR}/docs/man/${program}.1.scd ${program}.1
                             ${CMAKE_INSTALL_MANDIR}/man1 ${component})
endforeach()

# --- Changelog (gzipped, as Debian keeps it) and copyright, in each package's doc folder.
add_custom_command(
    OUTPUT ${staging}/changelog.gz
    COMMAND sh -c "\"$0\" -9n < \"$1\" > \"$2\""
            ${ORVIL_GZIP} ${PROJECT_SOURCE_DIR}/packaging/changelog ${staging}/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
    VERBATIM)
add_custom_target(orvil_man_pages ALL DEPENDS ${man_outputs} ${staging}/changelog.gz)

# The changelog's latest entry names the version being packaged.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^orvil \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog: the first entry must be for ${PROJECT_VERSION}")
endif()

# --- Programs and documents.
install(TARGETS OrvilIntentsExtension OrvilNotificationService orvil-host
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT orvil)
install(TARGETS orvil-backend RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT backend)
# The desktop notifier's decoding child, where the programs look for it: ../libexec/orvil beside
# the folder they are in.
file(RELATIVE_PATH orvil_decoder_from_bin ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_LIBEXECDIR}/orvil)
if(NOT orvil_decoder_from_bin STREQUAL "../libexec/orvil")
    message(FATAL_ERROR "the media decoder is looked for in ../libexec/orvil beside the programs; "
                        "CMAKE_INSTALL_LIBEXECDIR must be libexec beside CMAKE_INSTALL_BINDIR")
endif()
install(TARGETS orvil-media-decoder RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/orvil
        COMPONENT orvil)

# The top README links to the programs' READMEs by their places in the sources.
orvil_install_for_prefix(readme ${PROJECT_SOURCE_DIR}/README.md README.md ${ORVIL_DOC_DIR} orvil)
install(FILES docs/architecture.md DESTINATION ${ORVIL_DOC_DIR} COMPONENT orvil)
foreach(program OrvilIntentsExtension OrvilNotificationService orvil-host)
    install(FILES apps/${program}/README.md DESTINATION ${ORVIL_DOC_DIR}
            RENAME ${program}.md COMPONENT orvil)
endforeach()
install(FILES docs/examples/push-payload.json DESTINATION ${ORVIL_DOC_DIR}/examples
        COMPONENT orvil)
install(FILES apps/orvil-backend/README.md DESTINATION ${ORVIL_BACKEND_DOC_DIR} COMPONENT backend)
foreach(component orvil backend)
    set(doc_dir ${ORVIL_DOC_DIR})
    if(component STREQUAL "backend")
        set(doc_dir ${ORVIL_BACKEND_DOC_DIR})
    endif()
    install(FILES packaging/copyright ${staging}/changelog.gz DESTINATION ${doc_dir}
            COMPONENT ${component})
endforeach()

# --- The systemd user unit. The installed one names the program where the install step puts
# it; a second copy names the build tree's program, so that `systemd-analyze verify` can check
# the same text before anything is installed (see tests/programs).
orvil_install_for_prefix(unit ${PROJECT_SOURCE_DIR}/packaging/orvil-backend.service.in
                         orvil-backend.service ${ORVIL_SYSTEMD_USER_UNIT_DIR} backend)
set(ORVIL_BACKEND_EXECUTABLE "$<TARGET_FILE:orvil-backend>")
configure_file(packaging/orvil-backend.service.in ${staging}/check/orvil-backend.service.in @ONLY)
file(GENERATE OUTPUT ${staging}/check/orvil-backend.service
     INPUT ${staging}/check/orvil-backend.service.in)

# --- The desktop's doors to `OrvilIntentsExtension serve`: its D-Bus activation file, the KRunner
# D-Bus runner, the GNOME Shell search provider and the desktop entry the notifications name, each
# naming the program where the install step puts it.
foreach(door "OrvilIntentsExtension.service|${ORVIL_INTENTS_BUS_NAME}.service|dbus-1/services"
             "krunner-orvil.desktop|orvil.desktop|krunner/dbusplugins"
             "search-provider.ini|${ORVIL_HOST_BUNDLE_ID}.search-provider.ini|gnome-shell/search-providers"
             "orvil.desktop|orvil.desktop|applications")
    string(REPLACE "|" ";" door "${door}")
    list(GET door 0 template)
    list(GET door 1 name)
    list(GET door 2 folder)
    orvil_install_for_prefix(desktop ${PROJECT_SOURCE_DIR}/packaging/${template}.in ${name}
                             ${CMAKE_INSTALL_DATAROOTDIR}/${folder} orvil)
endforeach()

# --- The icon the desktop files, the launcher's matches and the notifications name ("orvil"), in
# the hicolor theme: the SVG, and PNGs for servers that read no SVG (scripts/make-icon-png).
install(FILES packaging/icons/orvil.svg DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps
        COMPONENT orvil)
foreach(size 48 128)
    install(FILES packaging/icons/orvil-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}x${size}/apps
            RENAME orvil.png COMPONENT orvil)
endforeach()

# --- The push connector's D-Bus activation file, so that a distributor can start it for a
# message. The installed one names the program where the install step puts it; as with the user
# unit, a second copy, in a tree laid out like the installed one, names the build tree's program
# (for the activation test in tests/OrvilNotificationService).
orvil_install_for_prefix(unit ${PROJECT_SOURCE_DIR}/packaging/OrvilNotificationService.dbus-service.in
                         ${ORVIL_NOTIFICATION_BUS_NAME}.service ${ORVIL_DBUS_SERVICES_DIR} orvil)
set(ORVIL_NOTIFICATION_SERVICE_EXEC_DBUS "$<TARGET_FILE:OrvilNotificationService>")
configure_file(packaging/OrvilNotificationService.dbus-service.in
               ${staging}/check/dbus-service.in @ONLY)
set(ORVIL_DBUS_SERVICES_CHECK_TREE ${staging}/check/share)
file(GENERATE
     OUTPUT ${ORVIL_DBUS_SERVICES_CHECK_TREE}/dbus-1/services/${ORVIL_NOTIFICATION_BUS_NAME}.service
     INPUT ${staging}/check/dbus-service.in)

# --- Debian packages, installed under /usr (scripts/package configures that prefix too, so the
# pages made at build time match).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvil)
set(CPACK_PACKAGE_VENDOR "The Orvil authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL orvil backend)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORVIL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_ORVIL_PACKAGE_NAME orvil)
set(CPACK_DEBIAN_ORVIL_PACKAGE_SUGGESTS orvil-backend)
# Spoken answers (--speak) load espeak-ng when asked for.
set(CPACK_DEBIAN_ORVIL_PACKAGE_RECOMMENDS libespeak-ng1)
# Loaded at run time, so the shared-library scan does not see them: libsystemd for --show, ICU's
# common library to count the characters of text that is not ASCII and to match a language, libedit
# for the prompt on a terminal.
string(REGEX MATCH "^[0-9]+" orvil_icu_major "${ICU_VERSION}")
if(NOT orvil_icu_major)
    message(FATAL_ERROR "ICU's version is unknown (${ICU_VERSION}): the package names libicuNN")
endif()
set(CPACK_DEBIAN_ORVIL_PACKAGE_DEPENDS "libsystemd0, libicu${orvil_icu_major}, libedit2")
set(CPACK_DEBIAN_ORVIL_DESCRIPTION
    "command-line extensions of the Orvil chat assistant
OrvilIntentsExtension puts a question to the Orvil assistant, with the
conversation so far, and prints the answer. OrvilNotificationService reports
the arrival of a push and attaches its picture before the notification is
shown. orvil-host writes the settings the host application shares with them.")
set(CPACK_DEBIAN_BACKEND_PACKAGE_NAME orvil-backend)
set(CPACK_DEBIAN_BACKEND_DESCRIPTION
    "local stand-in servers for the Orvil extensions
orvil-backend plays the chat backend, the analytics server and the push-report
server on one loopback port, judges every request as the real servers would
and shows what arrived. It comes with a systemd user unit.")
include(CPack)
