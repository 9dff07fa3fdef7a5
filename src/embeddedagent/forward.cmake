# forwardRequest: the replay of relayed requests against local services.
add_library(ravesk_forward ${CMAKE_CURRENT_LIST_DIR}/forward.cpp)
target_link_libraries(ravesk_forward PUBLIC ravesk_http ravesk_protocol)
