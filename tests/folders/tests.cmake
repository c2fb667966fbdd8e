ondrel_engine_test (folders_test SOURCES "${CMAKE_CURRENT_LIST_DIR}/FoldersTest.cpp")
