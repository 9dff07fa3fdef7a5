# A real WebSocket server for the tests of every client of the agent server's connection.
add_library(ravesk_ws_test_server ${PROJECT_SOURCE_DIR}/tests/support/ws_server.cpp)
target_include_directories(ravesk_ws_test_server PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(ravesk_ws_test_server PUBLIC ravesk_asio PRIVATE Boost::headers OpenSSL::SSL)
