# Installs everything into PREFIX, checks the files it holds, and that no
# installed program names the build tree (BUILD_DIR): the installed program
# must find its help without it.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(programs ${BINDIR}/zorvane ${BINDIR}/zorvane-ctl ${BINDIR}/zorvane-unit ${BINDIR}/zorvaned)
set(expected
  ${programs}
  ${MANDIR}/man1/zorvane.1.gz
  ${MANDIR}/man1/zorvane-ctl.1.gz
  ${MANDIR}/man1/zorvane-unit.1.gz
  ${MANDIR}/man1/zorvaned.1.gz
  lib/systemd/user/zorvaned.service
  ${DOCDIR}/zorvaned.env.example
  ${DOCDIR}/copyright
  ${DOCDIR}/README.md.gz
  ${DATADIR}/applications/org.zorvane.zorvane.desktop
  ${DATADIR}/metainfo/org.zorvane.zorvane.metainfo.xml
  ${DATADIR}/zorvane/help/zorvane-help.html)
if(WITH_ICON)
  list(APPEND expected ${DATADIR}/icons/hicolor/64x64/apps/zorvane.png)
endif()
foreach(f ${expected})
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# What only the Debian package holds: an installation from source is no
# Debian package.
foreach(f ${DOCDIR}/changelog.Debian.gz ${DATADIR}/lintian/overrides/zorvane)
  if(EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "installed, though only the package should hold it: ${f}")
  endif()
endforeach()
# The manual pages compressed as man reads them, each the configured page.
foreach(page zorvane zorvane-ctl zorvane-unit zorvaned)
  execute_process(COMMAND gzip -dc ${PREFIX}/${MANDIR}/man1/${page}.1.gz
                  OUTPUT_VARIABLE text RESULT_VARIABLE result)
  string(TOUPPER ${page} title)
  if(NOT result EQUAL 0 OR NOT text MATCHES "^\\.TH ${title} 1 ")
    message(FATAL_ERROR "${page}.1.gz is no compressed manual page of ${page}: ${result}")
  endif()
endforeach()
# The README, compressed, as it stands in the tree.
execute_process(COMMAND gzip -dc ${PREFIX}/${DOCDIR}/README.md.gz OUTPUT_VARIABLE text RESULT_VARIABLE result)
file(READ ${SOURCE_DIR}/README.md readme)
if(NOT result EQUAL 0 OR NOT text STREQUAL readme)
  message(FATAL_ERROR "README.md.gz is not the tree's README compressed: ${result}")
endif()
# The user unit as installed: not restarted after a set-up to mend (2) or a
# usage error (64), restarted after anything else.
file(STRINGS ${PREFIX}/lib/systemd/user/zorvaned.service restart_lines REGEX "^Restart")
if(NOT restart_lines STREQUAL "Restart=on-failure;RestartSec=5;RestartPreventExitStatus=2 64")
  message(FATAL_ERROR "the installed zorvaned.service restarts otherwise: ${restart_lines}")
endif()
# The licence in Debian's machine-readable form, with its full text.
file(READ ${PREFIX}/${DOCDIR}/copyright copyright)
foreach(text "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
             "\nFiles: *\nCopyright: 2026 Zorvane developers\nLicense: Expat\n"
             "\nLicense: Expat\n Permission is hereby granted" "\n .\n THE SOFTWARE IS PROVIDED"
             " OTHER DEALINGS IN THE\n SOFTWARE.\n")
  string(FIND "${copyright}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the copyright file lacks: ${text}")
  endif()
endforeach()

# The printable strings of each program, as `strings` lists them, that hold
# the build tree's path as given or as it resolves.
file(REAL_PATH ${BUILD_DIR} build_dir_resolved)
foreach(build_dir ${BUILD_DIR} ${build_dir_resolved})
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" pattern "${build_dir}")
  foreach(program ${programs})
    file(STRINGS ${PREFIX}/${program} hits REGEX "${pattern}")
    if(hits)
      list(GET hits 0 first)
      message(FATAL_ERROR "${program} names the build tree ${build_dir}: ${first}")
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
