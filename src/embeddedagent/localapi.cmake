# The agent's local control API: the request handler and its HTTP server.
add_library(ravesk_localapi
  ${CMAKE_CURRENT_LIST_DIR}/local_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_server.cpp)
target_link_libraries(ravesk_localapi PUBLIC ravesk_embeddedagent_targets ravesk_protocol ravesk_asio
  PRIVATE ravesk_json Boost::url)
