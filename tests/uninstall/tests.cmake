# Removals in a temporary home, and whole installs and removals against the
# development service on the orchestration suite's port (so the two never run
# together). Holds the same resources as that suite.
ondrel_engine_test (uninstall_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/UninstallTest.cpp" ${ondrel_orchestration_fixture_sources}
    SETTINGS orchestration_test_settings
    LIBRARIES PkgConfig::SODIUM PkgConfig::HTTPLIB PkgConfig::LIBZIP nlohmann_json::nlohmann_json)
set_tests_properties (uninstall_test PROPERTIES
    RESOURCE_LOCK "ondrel_port_${ondrel_orchestration_test_port};ondrel_process_list;ondrel_installation_lock;ondrel_system_library"
    TIMEOUT 600)
target_compile_definitions (uninstall_test PRIVATE ORCHESTRATION_TEST_PORT=${ondrel_orchestration_test_port})
add_dependencies (uninstall_test ondrel-release ondrel-codesign)
