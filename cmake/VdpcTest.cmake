# vdpc_test(NAME SOURCES a.cpp b.cpp LIBS vdpc_x [LABELS integration])
# One GoogleTest executable; each test case becomes a CTest test.
function(vdpc_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VDPC_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VDPC_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(CMAKE_CROSSCOMPILING)
    # Discovery would start Wine once per build; run the whole binary as one test.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
  else()
    gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300
                         DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
