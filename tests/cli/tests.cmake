# ondrel-update as a real child process against the development service, with
# a temporary HOME. The program is built once more to ask the service on this
# suite's own loopback port; a second port serves the service when the paced
# relay stands in front of it. Installs list the running processes and take
# the installation lock, and some tests run a process named like an audio host.
set (ondrel_cli_test_port 47831)
set (ondrel_cli_upstream_port 47832)
ondrel_add_settings (cli_test_settings "http://127.0.0.1:${ondrel_cli_test_port}" "${ONDREL_DEVELOPMENT_KEY}" "ondrel-codesign")

add_executable (ondrel-update-under-test "${PROJECT_SOURCE_DIR}/cli/Main.cpp")
target_link_libraries (ondrel-update-under-test PRIVATE cli_test_settings ondrel_core ondrel_juce_engine)
target_link_libraries (ondrel-update-under-test PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions (ondrel-update-under-test PRIVATE ONDREL_VERSION="${PROJECT_VERSION}")

ondrel_engine_test (cli_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/UpdateCommandTest.cpp" ${ondrel_orchestration_fixture_sources}
    LIBRARIES PkgConfig::LIBZIP nlohmann_json::nlohmann_json)
set_tests_properties (cli_test PROPERTIES
    RESOURCE_LOCK "ondrel_port_${ondrel_cli_test_port};ondrel_port_${ondrel_cli_upstream_port};ondrel_process_list;ondrel_installation_lock"
    TIMEOUT 600)
# The orchestration fixture starts the development service on this port.
target_compile_definitions (cli_test PRIVATE
    ORCHESTRATION_TEST_PORT=${ondrel_cli_test_port}
    CLI_UPSTREAM_PORT=${ondrel_cli_upstream_port})
add_dependencies (cli_test ondrel-update ondrel-update-under-test ondrel-release ondrel-codesign ondrel-lock-holder ondrel-paced-relay)
