ondrel_engine_test (recovery_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/RecoveryTest.cpp" "${CMAKE_CURRENT_LIST_DIR}/../install/EngineFixture.cpp")

# A real install or recovery that kills itself after a chosen change to the
# file system. It exports its libc stand-ins so that the C++ library's calls
# reach them as well as the statically linked engine's.
add_executable (ondrel-crash-child "${CMAKE_CURRENT_LIST_DIR}/CrashChild.cpp" "${CMAKE_CURRENT_LIST_DIR}/CrashPoints.c")
target_link_libraries (ondrel-crash-child PRIVATE ondrel_settings ondrel_core ondrel_juce_engine ${CMAKE_DL_LIBS})
set_target_properties (ondrel-crash-child PROPERTIES ENABLE_EXPORTS ON)

ondrel_engine_test (crash_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/CrashTest.cpp" "${CMAKE_CURRENT_LIST_DIR}/PowerCuts.cpp" "${CMAKE_CURRENT_LIST_DIR}/../install/EngineFixture.cpp"
    LIBRARIES PkgConfig::SODIUM nlohmann_json::nlohmann_json)
add_dependencies (crash_test ondrel-crash-child)

# Deletions made to fail with immutable files (as root).
ondrel_engine_test (deletion_failure_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/DeletionFailureTest.cpp" "${CMAKE_CURRENT_LIST_DIR}/../install/EngineFixture.cpp")
