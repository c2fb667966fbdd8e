# The service origin is compiled in: this suite's engine talks to a fixed
# loopback port that ctest hands to one suite at a time.
set (ondrel_service_test_port 47811)
ondrel_add_settings (service_test_settings "http://127.0.0.1:${ondrel_service_test_port}" "${ONDREL_DEVELOPMENT_KEY}" "ondrel-codesign")

if (NOT TARGET PkgConfig::HTTPLIB)
    pkg_check_modules (HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()

ondrel_engine_test (service_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/ServiceTest.cpp"
    SETTINGS service_test_settings
    LIBRARIES PkgConfig::SODIUM PkgConfig::HTTPLIB nlohmann_json::nlohmann_json
    PROPERTIES RESOURCE_LOCK ondrel_port_${ondrel_service_test_port})
target_compile_definitions (service_test PRIVATE SERVICE_TEST_PORT=${ondrel_service_test_port})

# Services that stall or trickle, against an engine with short time limits:
# release check 2 s, download 4 s in all and 1.5 s for each next 64 KiB.
set (ondrel_bound_test_port 47841)
ondrel_add_settings (request_bound_test_settings "http://127.0.0.1:${ondrel_bound_test_port}" "${ONDREL_DEVELOPMENT_KEY}" "ondrel-codesign"
    TIME_LIMITS 2000 4000 1500 15000)
ondrel_engine_test (request_bound_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/RequestBoundTest.cpp"
    SETTINGS request_bound_test_settings
    LIBRARIES PkgConfig::HTTPLIB
    PROPERTIES RESOURCE_LOCK ondrel_port_${ondrel_bound_test_port})
target_compile_definitions (request_bound_test PRIVATE BOUND_TEST_PORT=${ondrel_bound_test_port})
