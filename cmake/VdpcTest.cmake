# vdpc_test(NAME SOURCES a.cpp b.cpp LIBS vdpc_x [LABELS integration] [WHOLE] [TIMEOUT s])
# One GoogleTest executable; each test case becomes a CTest test, or with WHOLE
# the executable is one CTest test (for suites that share a slow fixture).
function(vdpc_test name)
  cmake_parse_arguments(T "WHOLE" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VDPC_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VDPC_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(CMAKE_CROSSCOMPILING OR T_WHOLE)
    # One test for the binary: under Wine, discovery would start it once per
    # build; a WHOLE suite shares one slow fixture among its cases. A case
    # that skips marks the whole binary skipped, never passed.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  else()
    # DISABLED_ cases are no CTest tests: each is run on purpose by what needs
    # it (a parent test, scripts/soak), so a good run lists nothing as not run.
    gtest_discover_tests(${name} PROPERTIES ${props} DISCOVERY_TIMEOUT 60
                         TEST_FILTER "-*DISABLED_*")
  endif()
endfunction()

# vdpc_test_library(NAME SOURCES a.cpp LIBS vdpc_x): a helper that several test
# executables share, built once; its folder is its include directory.
function(vdpc_test_library name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${T_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${T_LIBS} GTest::gmock GTest::gtest)
  target_compile_definitions(${name} PRIVATE
    VDPC_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VDPC_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()
