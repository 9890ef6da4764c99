# Writes the source revision of the tree and whether it is clean or dirty into a header, on every
# build, touching the header only when they changed. -DSOURCE_DIR=... -DOUTPUT=...
set(revision "")
set(state "")
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
if(rc EQUAL 0)
  execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE changes RESULT_VARIABLE rc2 ERROR_QUIET)
  if(rc2 EQUAL 0)
    if(changes STREQUAL "")
      set(state "clean")
    else()
      set(state "dirty")
    endif()
  endif()
else()
  set(revision "")
endif()
set(content "// Generated at build time: the source revision and its state.
#pragma once
namespace zivazozud_desktop::build_inputs {
inline constexpr const char revision[] = \"${revision}\";
inline constexpr const char state[] = \"${state}\";
}  // namespace zivazozud_desktop::build_inputs
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
