# The licence and changelog in the documentation folder, and the Debian
# package that CPack makes of an installation (scripts/package: cpack -G DEB
# in a build configured for the prefix /usr).

set(doc_build ${PROJECT_BINARY_DIR}/share/doc)
file(MAKE_DIRECTORY ${doc_build})

# The licence as Debian's machine-readable copyright file: LICENSE's notice
# and its full text, each line indented by one blank and empty lines as ".".
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE licence_lines)
list(FILTER licence_lines EXCLUDE REGEX "^(MIT License|Copyright .*)$")
set(licence_text "")
set(started FALSE)
foreach(line IN LISTS licence_lines)
  if(line STREQUAL "" AND NOT started)
    continue()  # the blank lines the notice stood between
  endif()
  set(started TRUE)
  if(line STREQUAL "")
    string(APPEND licence_text " .\n")
  else()
    string(APPEND licence_text " ${line}\n")
  endif()
endforeach()
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE copyright_notice REGEX "^Copyright ")
string(REGEX REPLACE "^Copyright (\\([cC]\\) )?" "" copyright_holder "${copyright_notice}")
file(WRITE ${doc_build}/copyright.new
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}
Upstream-Contact: Zorvane developers <zorvane@example.org>

Files: *
Copyright: ${copyright_holder}
License: Expat

License: Expat
${licence_text}")
# Rewritten only when it changed, so that a new configure builds nothing.
file(COPY_FILE ${doc_build}/copyright.new ${doc_build}/copyright ONLY_IF_DIFFERENT)
file(REMOVE ${doc_build}/copyright.new)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
install(FILES ${doc_build}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The package's changelog: one entry for this version, dated the day of
# its release, in Debian's format ("Tue, 22 Dec 2026 00:00:00 +0000").
set(ZORVANE_DEBIAN_VERSION ${PROJECT_VERSION}-1)
set(ZORVANE_MAINTAINER "Zorvane developers <zorvane@example.org>")
if(NOT ZORVANE_RELEASE_DATE MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
  message(FATAL_ERROR "ZORVANE_RELEASE_DATE is not YYYY-MM-DD: ${ZORVANE_RELEASE_DATE}")
endif()
set(year ${CMAKE_MATCH_1})
set(day_text ${CMAKE_MATCH_3})
# Without their leading 0, for math.
string(REGEX REPLACE "^0" "" month "${CMAKE_MATCH_2}")
string(REGEX REPLACE "^0" "" day "${day_text}")
# The day of the week by Sakamoto's method: 0 is Sunday.
set(month_offsets 0 3 2 5 0 3 5 1 4 6 2 4)
math(EXPR month_index "${month} - 1")
list(GET month_offsets ${month_index} month_offset)
set(y ${year})
if(month LESS 3)
  math(EXPR y "${year} - 1")
endif()
math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${month_offset} + ${day}) % 7")
set(weekday_names Sun Mon Tue Wed Thu Fri Sat)
set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(GET weekday_names ${weekday} weekday_name)
list(GET month_names ${month_index} month_name)
set(changelog_date "${weekday_name}, ${day_text} ${month_name} ${year} 00:00:00 +0000")
set(changelog ${doc_build}/changelog.Debian)
file(WRITE ${changelog}.new
"${PROJECT_NAME} (${ZORVANE_DEBIAN_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- ${ZORVANE_MAINTAINER}  ${changelog_date}
")
file(COPY_FILE ${changelog}.new ${changelog} ONLY_IF_DIFFERENT)
file(REMOVE ${changelog}.new)
add_custom_command(OUTPUT ${changelog}.gz
                   COMMAND ${ZORVANE_GZIP} -9nc ${changelog} > ${changelog}.gz
                   DEPENDS ${changelog}
                   COMMENT "Compressing the package's changelog")
add_custom_target(zorvane_debian_changelog ALL DEPENDS ${changelog}.gz)
# The README beside them, compressed as Debian's documentation is when it
# is larger than 4 KiB.
set(readme ${doc_build}/README.md.gz)
add_custom_command(OUTPUT ${readme}
                   COMMAND ${ZORVANE_GZIP} -9nc ${PROJECT_SOURCE_DIR}/README.md > ${readme}
                   DEPENDS ${PROJECT_SOURCE_DIR}/README.md
                   COMMENT "Compressing the README")
add_custom_target(zorvane_readme ALL DEPENDS ${readme})
install(FILES ${readme} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Only in the package: an installation from source is no Debian package.
install(FILES ${changelog}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/zorvane.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME zorvane COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ZORVANE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "control a receive/transmit changeover unit on a USB serial adapter")
set(CPACK_PACKAGE_DESCRIPTION
"Zorvane operates a receive/transmit changeover unit that sits on a USB
serial adapter. It finds the unit by probing the serial ports Com1 to Com16,
commands it into receive or transmit, and shows the state the unit reports.

The package holds the Qt window zorvane; zorvane-ctl, the same for scripts;
zorvaned, which lets station software such as WSJT-X, JS8Call and fldigi
key the unit over Hamlib's NET rigctl protocol and flrig's XML-RPC (with a
systemd user unit); and zorvane-unit, a simulated unit on a
pseudo-terminal to try everything without hardware.")
# Everything goes where the build was configured to install it: the
# configured files (the user unit, the help's path in the program) name it.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The whole installation and, for the package alone, its changelog.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/PackageStrip.cmake)
set(CPACK_ZORVANE_STRIP ${CMAKE_STRIP})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # zorvane_<version>-1_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZORVANE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# rigctld, which zorvaned starts for the transceiver (and rigctl, to try
# it), and the opener of the window's help (F1).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libhamlib-utils, xdg-utils")
include(CPack)
