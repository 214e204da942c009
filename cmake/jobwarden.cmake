# Helpers that keep every unit's CMakeLists.txt to a few lines.
#
#   jw_library(<target> SOURCES a.cpp ... DEPS <targets...>)
#   jw_test(<target> SOURCES a_test.cpp ... DEPS <targets...> [TIMEOUT s] [LABELS l...]
#           [RESOURCE_LOCK name])   # tests sharing a lock never run at the same time
#                                   # (for example the agent's fixed ports 8080/8081)
#   jw_bench(<target> SOURCES a_bench.cpp ... DEPS <targets...>)
#
# Sources are relative to the unit folder; includes are relative to the
# repository root ("utils/error/error.h").

set_property(GLOBAL PROPERTY JW_BENCHMARKS "")

# Tests are compiled once and run for seconds: -O1 halves the compile time of
# a GoogleTest unit against -O2 and still inlines the small functions.
function(jw_test_optimisation name)
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
endfunction()

# Precompiled headers: nlohmann-json, fmt and the standard headers most units
# include cost more to parse than most of our own sources, so they are parsed
# once for the libraries and once more, with GoogleTest, for the tests; every
# target reuses one of the two.
option(JW_PCH "Precompile the heavy third-party headers" ON)
set(jw_pch_headers <nlohmann/json.hpp> <fmt/format.h> <string> <string_view> <vector>
    <map> <memory> <optional> <expected> <chrono> <functional> <algorithm> <mutex>
    <thread>)
if(JW_PCH)
  add_library(jw_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/pch.cpp)
  target_link_libraries(jw_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(jw_pch PRIVATE ${jw_pch_headers})
  add_library(jw_pch_test STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/pch.cpp)
  target_link_libraries(jw_pch_test PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gmock
                                            GTest::gtest)
  target_precompile_headers(jw_pch_test PRIVATE ${jw_pch_headers} <gtest/gtest.h>
                            <gmock/gmock.h>)
  jw_test_optimisation(jw_pch_test)
endif()

# Unity builds: the sources of a target are compiled in batches of a few
# files each, so that the headers and the record and JSON templates that
# every file of a unit shares are parsed and instantiated once per batch
# instead of once per file. That halves a cold build, at the price of
# rebuilding a whole batch after editing one file.
option(JW_UNITY_BUILD "Compile the sources of each target in batches" OFF)
function(jw_unity name)
  if(JW_UNITY_BUILD)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A batch includes its sources, so g++ takes a class of a source file
    # that holds a type of that file's anonymous namespace for a class of a
    # header; in a source file that is no fault.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(jw_use_pch name from)
  if(JW_PCH)
    target_precompile_headers(${name} REUSE_FROM ${from})
    # The reused header needs what it was built with.
    target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  endif()
endfunction()

function(jw_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    jw_use_pch(${name} jw_pch)
    jw_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

function(jw_test name)
  cmake_parse_arguments(A "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # An empty LABELS value would swallow the next property name as a label.
  set(extra_properties "")
  if(A_LABELS)
    list(APPEND extra_properties LABELS "${A_LABELS}")
  endif()
  # Label threads: the tests of threads and processes, which the sanitizers
  # build and run on their own (target thread-tests, make test-asan-threads).
  if("threads" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY JW_THREAD_TESTS ${name})
  endif()
  if(A_RESOURCE_LOCK)
    list(APPEND extra_properties RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  jw_use_pch(${name} jw_pch_test)
  jw_test_optimisation(${name})
  jw_unity(${name})
  target_compile_definitions(${name} PRIVATE
    JW_SOURCE_DIR="${PROJECT_SOURCE_DIR}" JW_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${A_TIMEOUT} ${extra_properties})
endfunction()

function(jw_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  jw_use_pch(${name} jw_pch)
  jw_unity(${name})
  target_compile_definitions(${name} PRIVATE
    JW_SOURCE_DIR="${PROJECT_SOURCE_DIR}" JW_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set_property(GLOBAL APPEND PROPERTY JW_BENCHMARKS ${name})
endfunction()
