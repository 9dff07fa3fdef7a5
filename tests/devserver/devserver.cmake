# The development tunnel service: its logic without sockets, then the server over real connections
# and the executable. TEST_PREFIX (passed through to gtest_discover_tests) puts every test under
# "devserver." so that `ctest -R devserver` selects them.
ravesk_test(devserver_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/options_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/control_plane_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/relay_test.cpp
  LIBS ravesk_devserver
  PROPERTIES TEST_PREFIX devserver.)

ravesk_test(devserver_server_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/agent_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clients.cpp
  LIBS ravesk_devserver ravesk_asio
  PROPERTIES TIMEOUT 120 TEST_PREFIX devserver.)
target_compile_definitions(devserver_server_test PRIVATE
  RAVESK_DEVSERVER_BIN="$<TARGET_FILE:ravesk-dorl-devserver>")
add_dependencies(devserver_server_test ravesk-dorl-devserver)
