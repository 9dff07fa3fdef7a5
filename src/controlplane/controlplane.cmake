add_library(ravesk_controlplane ${CMAKE_CURRENT_LIST_DIR}/client.cpp)
target_link_libraries(ravesk_controlplane PUBLIC ravesk_platform ravesk_http PRIVATE ravesk_json)
