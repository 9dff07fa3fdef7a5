ravesk_test(localapi_test
  SOURCES embeddedagent/local_api_test.cpp embeddedagent/local_server_test.cpp
  LIBS ravesk_localapi)
