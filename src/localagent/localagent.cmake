add_library(ravesk_localagent ${CMAKE_CURRENT_LIST_DIR}/client.cpp)
target_link_libraries(ravesk_localagent PUBLIC ravesk_platform ravesk_http PRIVATE ravesk_json)
