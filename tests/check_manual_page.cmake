# Checks a configured manual page (PAGE): its title line names PROGRAM in
# capitals as the page, section 1, and "PROGRAM VERSION" as the source, and
# no @placeholder@ was left unfilled.
file(READ ${PAGE} text)
string(TOUPPER ${PROGRAM} title)
set(expected ".TH ${title} 1 \"\" \"${PROGRAM} ${VERSION}\" \"User Commands\"\n")
string(LENGTH "${expected}" length)
string(SUBSTRING "${text}" 0 ${length} start)
if(NOT start STREQUAL expected)
  message(FATAL_ERROR "${PAGE} does not begin with ${expected}")
endif()
string(FIND "${text}" "@" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "${PAGE}: a placeholder was left unfilled at character ${at}")
endif()
