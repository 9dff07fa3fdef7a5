# The process-wide HTTP client (libcurl) and the proxy choice it shares with the WebSocket client.
add_library(ravesk_http
  ${CMAKE_CURRENT_LIST_DIR}/gzip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_url.cpp)
target_link_libraries(ravesk_http PUBLIC ravesk_base ravesk_json PRIVATE ravesk_net CURL::libcurl ZLIB::ZLIB)
