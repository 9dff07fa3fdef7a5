# The WebSocket client: our own RFC 6455 client framing over an Asio stream (plain or TLS), with
# Beast's HTTP parser reading the proxy's and the server's answers.
add_library(ravesk_websocket
  ${CMAKE_CURRENT_LIST_DIR}/websocket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/websocket_dial.cpp
  ${CMAKE_CURRENT_LIST_DIR}/websocket_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/websocket_stream.cpp)
target_link_libraries(ravesk_websocket
  PUBLIC ravesk_platform
  PRIVATE ravesk_http ravesk_asio Boost::url OpenSSL::SSL OpenSSL::Crypto Boost::headers)
