# mirask_test(NAME SOURCES ... [LIBS ...] [FIXTURES ...]): one GoogleTest executable registered
# with CTest. The Windows tree lists its tests when CTest runs (under Wine), never while building.
# FIXTURES may name `testserver`, the shared test HTTP server (under Wine: `wine-testserver`).
set(MIRASK_TEST_SERVER_DIR ${CMAKE_BINARY_DIR}/test-server)

function(mirask_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;FIXTURES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} mirask_test_support GTest::gtest_main)
  mirask_warnings(${name})
  # gtest_discover_tests writes PROPERTIES out word by word, so a list value would split into
  # property names and the tests would silently lose fixtures (and run past their cleanup under
  # `ctest -j`). Each discovered test therefore requires exactly one fixture.
  set(fixture ${ARG_FIXTURES})
  set(server_dir ${MIRASK_TEST_SERVER_DIR})
  if(CMAKE_CROSSCOMPILING)
    if(testserver IN_LIST fixture)
      list(REMOVE_ITEM fixture testserver)
      list(APPEND fixture wine-testserver)
    else()
      list(APPEND fixture wine)
    endif()
    set(server_dir "Z:${MIRASK_TEST_SERVER_DIR}")
  endif()
  list(LENGTH fixture count)
  if(count GREATER 1)
    message(FATAL_ERROR "mirask_test(${name}): one fixture at most, not ${fixture}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES
      FIXTURES_REQUIRED "${fixture}"
      ENVIRONMENT "MIRASK_TEST_SERVER=${server_dir}"
      TIMEOUT 300)
endfunction()

add_test(NAME testserver.start
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/test_server.sh start ${MIRASK_TEST_SERVER_DIR})
add_test(NAME testserver.stop
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/test_server.sh stop ${MIRASK_TEST_SERVER_DIR})
set_tests_properties(testserver.start PROPERTIES FIXTURES_SETUP testserver)
set_tests_properties(testserver.stop PROPERTIES FIXTURES_CLEANUP testserver)

if(CMAKE_CROSSCOMPILING)
  # One persistent wineserver for the whole run, its helpers detached from CTest's pipes.
  add_test(NAME wine.start COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --start)
  add_test(NAME wine.stop COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --stop)
  set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
  # `wine-testserver`: the prefix and the test server, the server's CA trusted by the prefix the
  # way Windows trusts one, through its certificate store. Both stops wait for its tests too.
  add_test(NAME wine.trust-test-ca
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} reg import "Z:${MIRASK_TEST_SERVER_DIR}/ca.reg")
  set_tests_properties(wine.trust-test-ca PROPERTIES
    FIXTURES_SETUP wine-testserver FIXTURES_REQUIRED "wine;testserver")
  set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP "wine;wine-testserver")
  set_tests_properties(testserver.stop PROPERTIES FIXTURES_CLEANUP "testserver;wine-testserver")
endif()
