ondrel_engine_test (install_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/InstallTest.cpp" "${CMAKE_CURRENT_LIST_DIR}/EngineFixture.cpp")
