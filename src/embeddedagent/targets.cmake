# The relay agent's target table: host to local service, shared by the relay loop and the local API.
add_library(ravesk_embeddedagent_targets ${CMAKE_CURRENT_LIST_DIR}/targets.cpp)
target_link_libraries(ravesk_embeddedagent_targets PUBLIC ravesk_platform)
