# The installation lock is machine-wide: suites that take it never run together.
ondrel_engine_test (install_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/InstallTest.cpp" "${CMAKE_CURRENT_LIST_DIR}/EngineFixture.cpp"
    PROPERTIES RESOURCE_LOCK ondrel_installation_lock)
