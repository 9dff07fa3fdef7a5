ravesk_test(agent_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_test.cpp
  LIBS ravesk_embeddedagent ravesk_localagent ravesk_ws_test_server ravesk_http_test_server
  PROPERTIES TIMEOUT 120)
