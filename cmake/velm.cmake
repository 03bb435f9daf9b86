# velm_test(<name> SOURCES <files>... DEPS <targets>...)
#
# One GoogleTest binary for the tests of one directory, its cases registered with CTest. Nothing
# when the build leaves the tests out (VELM_TESTS off).
function(velm_test name)
  if(NOT VELM_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
