# The plain-socket HTTP/1.1 server that tests use as a local service (reusable by other suites).
add_library(ravesk_http_test_server ${CMAKE_CURRENT_LIST_DIR}/../support/http_server.cpp)
target_include_directories(ravesk_http_test_server PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(ravesk_http_test_server PUBLIC GTest::gtest OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

ravesk_test(http_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/proxy_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/headers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/redirect_test.cpp
  LIBS ravesk_http ravesk_http_test_server ZLIB::ZLIB
  PROPERTIES TIMEOUT 120)
