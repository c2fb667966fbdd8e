# A whole install of a release of the largest size from the development
# service, timed by phase against the standard tools doing the same work. Run
# build/bin/install_benchmark; see its source.
set (ondrel_install_benchmark_port 47851)
ondrel_add_settings (install_benchmark_settings "http://127.0.0.1:${ondrel_install_benchmark_port}" "${ONDREL_DEVELOPMENT_KEY}" "ondrel-codesign")
add_executable (install_benchmark "${CMAKE_CURRENT_LIST_DIR}/InstallBenchmark.cpp" "${CMAKE_CURRENT_LIST_DIR}/BenchmarkSupport.cpp"
                "${CMAKE_CURRENT_LIST_DIR}/SkipSyncs.c")
target_link_libraries (install_benchmark PRIVATE install_benchmark_settings ondrel_core ondrel_juce_engine OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_compile_options (install_benchmark PRIVATE -Wall -Wextra)
target_compile_definitions (install_benchmark PRIVATE
    INSTALL_BENCHMARK_PORT=${ondrel_install_benchmark_port}
    "ONDREL_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\"")
add_dependencies (install_benchmark ondrel-release ondrel-codesign)
