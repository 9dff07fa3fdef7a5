# The relay agent: its connection loop over the local control API, the WebSocket client and forwarding.
add_library(ravesk_embeddedagent ${CMAKE_CURRENT_LIST_DIR}/daemon.cpp)
target_link_libraries(ravesk_embeddedagent PUBLIC ravesk_localapi ravesk_websocket ravesk_forward ravesk_protocol)
