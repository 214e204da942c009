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

function(jw_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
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
  if(A_RESOURCE_LOCK)
    list(APPEND extra_properties RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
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
  target_compile_definitions(${name} PRIVATE
    JW_SOURCE_DIR="${PROJECT_SOURCE_DIR}" JW_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set_property(GLOBAL APPEND PROPERTY JW_BENCHMARKS ${name})
endfunction()
