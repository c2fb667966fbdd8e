ondrel_engine_test (files_test SOURCES "${CMAKE_CURRENT_LIST_DIR}/FileSafetyTest.cpp")
