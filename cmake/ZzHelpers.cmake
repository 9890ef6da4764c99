# Helpers every component uses, so warnings, sanitizers and test wiring stay uniform.

# g++ 12's flow-based warnings give false positives inside libstdc++ once the optimiser
# inlines optional/string/vector code; they stay visible but do not fail the build.
set(ZZ_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers
    -Wno-error=maybe-uninitialized -Wno-error=array-bounds -Wno-error=stringop-overflow
    -Wno-error=stringop-overread -Wno-error=restrict -Wno-error=free-nonheap-object)

if(ZZ_SANITIZE)
  # -O1 keeps sanitized runs of the numeric code fast while the stacks stay readable.
  set(ZZ_SANITIZE_FLAGS -O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${ZZ_SANITIZE_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()

# Applies our own warning policy to a target of ours (not to third-party code).
function(zz_target_warnings target)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX,C>:${ZZ_WARNINGS}>)
  endif()
endfunction()

# zz_library(<target> [STATIC|SHARED|INTERFACE] SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Public headers live in include/<component>/ beside the CMakeLists.txt.
function(zz_library target)
  cmake_parse_arguments(ARG "STATIC;SHARED;INTERFACE" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC_DEPS})
    return()
  endif()
  if(ARG_SHARED)
    add_library(${target} SHARED ${ARG_SOURCES})
  else()
    add_library(${target} STATIC ${ARG_SOURCES})
  endif()
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
  endif()
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  zz_target_warnings(${target})
endfunction()

# zz_executable(<target> SOURCES ... [DEPS ...])
function(zz_executable target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  zz_target_warnings(${target})
endfunction()

# zz_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [NO_MAIN])
# One GoogleTest binary per component keeps link time down; cases are discovered
# just before ctest runs them so the build does not execute sanitized binaries.
function(zz_test target)
  if(NOT ZZ_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_MAIN" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  if(ARG_NO_MAIN)
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  zz_target_warnings(${target})
  # Prefixing with the target keeps names unique across components and lets
  # `ctest -R <target>` pick one component's cases.
  gtest_discover_tests(${target}
    TEST_PREFIX "${target}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# zz_benchmark(<target> SOURCES ... [DEPS ...]); built only with ZZ_BENCHMARKS.
function(zz_benchmark target)
  if(NOT ZZ_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  zz_target_warnings(${target})
  # `./dev bench` runs every program in this folder.
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
endfunction()

# zz_fuzzer(<target> SOURCES ... [DEPS ...]); built only with ZZ_FUZZ under clang.
function(zz_fuzzer target)
  if(NOT ZZ_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
endfunction()

# Adds every component folder (a child holding a CMakeLists.txt) of the calling tree,
# in name order; target references across components resolve at generate time.
# ZZ_ONLY (a list such as "vuvi/events;corvel/events") limits a developer build to those
# components while others are mid-change.
set(ZZ_ONLY "" CACHE STRING "Only these components (tree/component), empty for all")
function(zz_add_components)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}"
       "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/${child}")
    if(ZZ_ONLY AND NOT rel IN_LIST ZZ_ONLY)
      continue()
    endif()
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}"
       AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
