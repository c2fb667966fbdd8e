# The update service as nginx answers it from a published release tree,
# beside the development service, in one table. nginx and the development
# service listen on fixed loopback ports, in the suite's own network
# namespace when it runs as root; ondrel-update is built once more to ask
# nginx's port, and once more to ask it over https.
set (ondrel_deploy_serve_port 47861)
set (ondrel_deploy_nginx_port 47862)
set (ondrel_deploy_https_port 47863)
ondrel_add_settings (deploy_test_settings "http://127.0.0.1:${ondrel_deploy_nginx_port}" "${ONDREL_DEVELOPMENT_KEY}" "ondrel-codesign")

if (NOT TARGET PkgConfig::HTTPLIB)
    pkg_check_modules (HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()

add_executable (ondrel-update-from-nginx "${PROJECT_SOURCE_DIR}/cli/Main.cpp")
target_link_libraries (ondrel-update-from-nginx PRIVATE deploy_test_settings ondrel_core ondrel_juce_engine)

# And once more to ask nginx over https, by a host name the suite's private
# hosts file puts on loopback.
ondrel_add_settings (deploy_https_settings "https://updates.example.com:${ondrel_deploy_https_port}" "${ONDREL_DEVELOPMENT_KEY}" "ondrel-codesign")
add_executable (ondrel-update-over-https "${PROJECT_SOURCE_DIR}/cli/Main.cpp")
target_link_libraries (ondrel-update-over-https PRIVATE deploy_https_settings ondrel_core ondrel_juce_engine)

ondrel_engine_test (deploy_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/WebServiceTest.cpp" "${CMAKE_CURRENT_LIST_DIR}/DeployFixture.cpp" ${ondrel_orchestration_fixture_sources}
    SETTINGS deploy_test_settings
    LIBRARIES PkgConfig::HTTPLIB PkgConfig::LIBZIP)
set_tests_properties (deploy_test PROPERTIES
    RESOURCE_LOCK "ondrel_port_${ondrel_deploy_serve_port};ondrel_port_${ondrel_deploy_nginx_port};ondrel_port_${ondrel_deploy_https_port};ondrel_process_list;ondrel_installation_lock"
    TIMEOUT 600)
target_compile_definitions (deploy_test PRIVATE
    ORCHESTRATION_TEST_PORT=${ondrel_deploy_serve_port}
    DEPLOY_SERVE_PORT=${ondrel_deploy_serve_port}
    DEPLOY_NGINX_PORT=${ondrel_deploy_nginx_port}
    DEPLOY_HTTPS_PORT=${ondrel_deploy_https_port})
add_dependencies (deploy_test ondrel-release ondrel-codesign ondrel-update-from-nginx ondrel-update-over-https)
