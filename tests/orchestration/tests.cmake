# Whole installs against the development service, which runs on a fixed
# loopback port this suite's engine is built to ask. An install lists the
# running processes and takes the installation lock, and some tests start a
# process named like an audio host or mount over /Library in a private
# namespace, so the suite holds all four resources.
set (ondrel_orchestration_test_port 47813)
ondrel_add_settings (orchestration_test_settings "http://127.0.0.1:${ondrel_orchestration_test_port}" "${ONDREL_DEVELOPMENT_KEY}" "ondrel-codesign")

if (NOT TARGET PkgConfig::HTTPLIB)
    pkg_check_modules (HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()

# The install as a program of its own, for tests that run it inside a
# private mount namespace.
add_executable (ondrel-install-child "${CMAKE_CURRENT_LIST_DIR}/InstallChild.cpp")
target_link_libraries (ondrel-install-child PRIVATE orchestration_test_settings ondrel_core ondrel_juce_engine)

ondrel_engine_test (orchestration_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/OrchestrationTest.cpp" "${CMAKE_CURRENT_LIST_DIR}/RaceTest.cpp" ${ondrel_orchestration_fixture_sources}
    SETTINGS orchestration_test_settings
    LIBRARIES PkgConfig::SODIUM PkgConfig::HTTPLIB PkgConfig::LIBZIP nlohmann_json::nlohmann_json)
set_tests_properties (orchestration_test PROPERTIES
    RESOURCE_LOCK "ondrel_port_${ondrel_orchestration_test_port};ondrel_process_list;ondrel_installation_lock;ondrel_system_library"
    TIMEOUT 600)
target_compile_definitions (orchestration_test PRIVATE ORCHESTRATION_TEST_PORT=${ondrel_orchestration_test_port})
add_dependencies (orchestration_test ondrel-release ondrel-codesign ondrel-lock-holder ondrel-install-child)
