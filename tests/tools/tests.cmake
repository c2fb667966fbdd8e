# Runs ondrel-release as a child process; its development service listens on a
# fixed loopback port that this suite's engine is built to ask.
set (ondrel_tools_test_port 47812)
if (NOT TARGET PkgConfig::HTTPLIB)
    pkg_check_modules (HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()
ondrel_add_settings (tools_test_settings "http://127.0.0.1:${ondrel_tools_test_port}" "${ONDREL_DEVELOPMENT_KEY}" "ondrel-codesign")

ondrel_engine_test (tools_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/ReleaseToolTest.cpp" "${CMAKE_CURRENT_LIST_DIR}/ServeBoundsTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/PublishTest.cpp" "${CMAKE_CURRENT_LIST_DIR}/ReleaseTool.cpp" "${CMAKE_CURRENT_LIST_DIR}/../package/Packages.cpp"
    SETTINGS tools_test_settings
    LIBRARIES PkgConfig::SODIUM PkgConfig::LIBZIP PkgConfig::HTTPLIB nlohmann_json::nlohmann_json
    PROPERTIES RESOURCE_LOCK ondrel_port_${ondrel_tools_test_port} TIMEOUT 300)
target_compile_definitions (tools_test PRIVATE TOOLS_TEST_PORT=${ondrel_tools_test_port})
add_dependencies (tools_test ondrel-release ondrel-codesign)
