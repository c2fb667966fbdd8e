ondrel_engine_test (package_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/ExtractTest.cpp" "${CMAKE_CURRENT_LIST_DIR}/Packages.cpp"
    LIBRARIES PkgConfig::LIBZIP)
# The end-to-end cases run the real release tool and code-signature stand-in.
add_dependencies (package_test ondrel-release ondrel-codesign)
