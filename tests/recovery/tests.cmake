ondrel_engine_test (recovery_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/RecoveryTest.cpp" "${CMAKE_CURRENT_LIST_DIR}/../install/EngineFixture.cpp")

# A real install or recovery that kills itself after a chosen change to the
# file system. It exports its libc stand-ins so that the C++ library's calls
# reach them as well as the statically linked engine's.
add_executable (ondrel-crash-child "${CMAKE_CURRENT_LIST_DIR}/CrashChild.cpp" "${CMAKE_CURRENT_LIST_DIR}/CrashPoints.c"
    "${CMAKE_CURRENT_LIST_DIR}/UnreplayableCalls.c")
target_link_libraries (ondrel-crash-child PRIVATE ondrel_settings ondrel_core ondrel_juce_engine ${CMAKE_DL_LIBS})
set_target_properties (ondrel-crash-child PROPERTIES ENABLE_EXPORTS ON)

# The same child with the per-item sync path of macOS (an fsync of each file
# and folder, F_FULLFSYNC played by fsync) in place of Linux's one syncfs,
# which would hide any missing sync. Its own copy of Durability.cpp is linked
# ahead of the engine's, so the engine's is never pulled from the archive.
add_executable (ondrel-crash-child-per-item-sync "${CMAKE_CURRENT_LIST_DIR}/CrashChild.cpp" "${CMAKE_CURRENT_LIST_DIR}/CrashPoints.c"
    "${CMAKE_CURRENT_LIST_DIR}/UnreplayableCalls.c" "${CMAKE_SOURCE_DIR}/core/Durability.cpp")
target_compile_definitions (ondrel-crash-child-per-item-sync PRIVATE ONDREL_PER_ITEM_SYNC=1)
target_link_libraries (ondrel-crash-child-per-item-sync PRIVATE ondrel_settings ondrel_core ondrel_juce_engine ${CMAKE_DL_LIBS})
set_target_properties (ondrel-crash-child-per-item-sync PROPERTIES ENABLE_EXPORTS ON)

ondrel_engine_test (crash_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/CrashTest.cpp" "${CMAKE_CURRENT_LIST_DIR}/PowerCuts.cpp" "${CMAKE_CURRENT_LIST_DIR}/../install/EngineFixture.cpp"
    LIBRARIES PkgConfig::SODIUM nlohmann_json::nlohmann_json)
add_dependencies (crash_test ondrel-crash-child ondrel-crash-child-per-item-sync)

# The power cuts again, with the runs recorded through the per-item sync path.
add_test (NAME crash_test_per_item_sync COMMAND crash_test --gtest_filter=crash.*power_cut*)
set_tests_properties (crash_test_per_item_sync PROPERTIES LABELS engine
    ENVIRONMENT "HOME=${CMAKE_BINARY_DIR}/test-homes/crash_test_per_item_sync;ONDREL_CRASH_CHILD=ondrel-crash-child-per-item-sync")

# Deletions made to fail with immutable files (as root).
ondrel_engine_test (deletion_failure_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/DeletionFailureTest.cpp" "${CMAKE_CURRENT_LIST_DIR}/../install/EngineFixture.cpp")
