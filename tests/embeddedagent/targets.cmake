ravesk_test(embeddedagent_targets_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/targets_test.cpp
  LIBS ravesk_embeddedagent_targets)
