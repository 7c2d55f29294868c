# Installs the resources component into PREFIX and checks the files it holds.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component resources --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(expected
  ${DATADIR}/applications/io.github.zorvane.zorvane.desktop
  ${DATADIR}/metainfo/io.github.zorvane.zorvane.metainfo.xml
  ${DATADIR}/zorvane/help/zorvane-help.html)
if(WITH_ICON)
  list(APPEND expected ${DATADIR}/icons/hicolor/64x64/apps/zorvane.png)
endif()
foreach(f ${expected})
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
