# Writes OUT, a C++ file defining wux::Version(): PROJECT_VERSION, plus "+g<commit>" when
# SOURCE_DIR is a git checkout and git is there ("-dirty" when it has uncommitted changes).
# A source tarball without .git gets the bare project version.
set(text ${PROJECT_VERSION})
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=7 HEAD
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND commit)
    set(text "${text}+g${commit}")
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain
                            --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND changes)
      set(text "${text}-dirty")
    endif()
  endif()
endif()
set(content "// Generated at build time; do not edit.\n#include \"version/version.hpp\"\n\nnamespace wux {\n\nstd::string_view Version() { return \"${text}\"; }\n\n}  // namespace wux\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUT} "${content}")
endif()
