# forwardRequest against local services started by the test.
ravesk_test(forward_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/forward_test.cpp
  LIBS ravesk_forward ravesk_http_test_server ZLIB::ZLIB
  PROPERTIES TIMEOUT 120)
