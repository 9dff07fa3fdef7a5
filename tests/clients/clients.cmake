ravesk_test(clients_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clients_test.cpp
  LIBS ravesk_controlplane ravesk_localagent ravesk_http_test_server)
