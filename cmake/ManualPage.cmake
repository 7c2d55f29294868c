# zorvane_add_manual_page(<target> <source.1.in>)
# Configures a manual page with the project's version and install folders,
# installs it compressed as man expects it in man1, and records the
# configured page on the target as ZORVANE_MAN_PAGE for the tests.
find_program(ZORVANE_GZIP gzip REQUIRED)

function(zorvane_add_manual_page target source)
  cmake_path(GET source STEM LAST_ONLY name)  # zorvane-ctl.1
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${name})
  configure_file(${source} ${page} @ONLY)
  # -n: no name or time stamp in the archive, so the same page always
  # compresses to the same bytes.
  add_custom_command(OUTPUT ${page}.gz
                     COMMAND ${ZORVANE_GZIP} -9nc ${page} > ${page}.gz
                     DEPENDS ${page}
                     COMMENT "Compressing the manual page ${name}")
  add_custom_target(${target}_manual_page ALL DEPENDS ${page}.gz)
  set_target_properties(${target} PROPERTIES ZORVANE_MAN_PAGE ${page})
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
