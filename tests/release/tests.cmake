ondrel_engine_test (release_test SOURCES "${CMAKE_CURRENT_LIST_DIR}/ReleaseTest.cpp")
ondrel_engine_test (json_test SOURCES "${CMAKE_CURRENT_LIST_DIR}/JsonTest.cpp")
