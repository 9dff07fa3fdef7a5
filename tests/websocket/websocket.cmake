ravesk_test(websocket_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection_test.cpp ${CMAKE_CURRENT_LIST_DIR}/frames_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/dial_test.cpp
  LIBS ravesk_websocket ravesk_ws_test_server
  PROPERTIES TIMEOUT 120)
