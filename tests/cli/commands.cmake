ravesk_test(commands_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp
  LIBS ravesk_protocol ravesk_ws_test_server ravesk_http_test_server
  PROPERTIES TIMEOUT 180)
add_dependencies(commands_test ravesk-dorl)
