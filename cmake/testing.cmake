# mirask_test(NAME SOURCES... [LIBS ...]): one GoogleTest executable, registered with CTest.
# The Windows tree lists its tests when CTest runs (under Wine), never while building.
function(mirask_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;FIXTURES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main)
  mirask_warnings(${name})
  set(fixtures ${ARG_FIXTURES})
  if(CMAKE_CROSSCOMPILING)
    list(APPEND fixtures wine)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES FIXTURES_REQUIRED "${fixtures}" TIMEOUT 300)
endfunction()

if(CMAKE_CROSSCOMPILING)
  # One persistent wineserver for the whole run, its helpers detached from CTest's pipes.
  add_test(NAME wine.start COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --start)
  add_test(NAME wine.stop COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --stop)
  set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
  set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine)
endif()
