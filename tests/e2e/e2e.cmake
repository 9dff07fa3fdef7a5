# Whole-system runs: the real executables against the development tunnel service.
ravesk_test(e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cpp
  LIBS ravesk_http_test_server CURL::libcurl
  PROPERTIES TIMEOUT 300)
target_compile_definitions(e2e_test PRIVATE RAVESK_DEVSERVER_BIN="$<TARGET_FILE:ravesk-dorl-devserver>")
add_dependencies(e2e_test ravesk-dorl ravesk-dorl-devserver)
