# Installs everything into PREFIX, checks the files it holds, and that no
# installed program names the build tree (BUILD_DIR): the installed program
# must find its help without it.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(programs ${BINDIR}/zorvane ${BINDIR}/zorvane-ctl ${BINDIR}/zorvane-unit)
set(expected
  ${programs}
  ${MANDIR}/man1/zorvane-ctl.1
  ${MANDIR}/man1/zorvaned.1
  lib/systemd/user/zorvaned.service
  ${DOCDIR}/zorvaned.env.example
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
