# Holds the installation lock until killed or its standard input closes.
add_executable (ondrel-lock-holder "${CMAKE_CURRENT_LIST_DIR}/LockHolder.cpp")
target_link_libraries (ondrel-lock-holder PRIVATE ondrel_settings ondrel_core ondrel_juce_engine)

ondrel_engine_test (lock_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/LockTest.cpp" "${CMAKE_CURRENT_LIST_DIR}/../install/EngineFixture.cpp")
add_dependencies (lock_test ondrel-lock-holder)
