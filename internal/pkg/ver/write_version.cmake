# Writes OUT, a header defining VELLICOR_VERSION_TEXT: VERSION when it is
# not empty, else the short revision of SOURCE_DIR (`git describe --always`,
# with GIT the git program), else empty. Run by the build each time; the file
# is rewritten only when its text changes, so nothing rebuilds needlessly.
set(text "${VERSION}")
if(text STREQUAL "" AND GIT)
  execute_process(COMMAND ${GIT} describe --always
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    set(text "${described}")
  endif()
endif()
string(REPLACE "\\" "\\\\" text "${text}")
string(REPLACE "\"" "\\\"" text "${text}")
set(content "// Written by the build: the version text of this build.\n#pragma once\n#define VELLICOR_VERSION_TEXT \"${text}\"\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
