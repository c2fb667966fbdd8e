# The download and the release check against curl, from the development
# service on loopback, in the same rounds. Run build/bin/download_benchmark;
# see its source.
set (ondrel_download_benchmark_port 47852)
ondrel_add_settings (download_benchmark_settings "http://127.0.0.1:${ondrel_download_benchmark_port}" "${ONDREL_DEVELOPMENT_KEY}" "ondrel-codesign")
add_executable (download_benchmark "${CMAKE_CURRENT_LIST_DIR}/DownloadBenchmark.cpp" "${CMAKE_CURRENT_LIST_DIR}/BenchmarkSupport.cpp")
target_link_libraries (download_benchmark PRIVATE download_benchmark_settings ondrel_core ondrel_juce_engine)
target_compile_options (download_benchmark PRIVATE -Wall -Wextra)
target_compile_definitions (download_benchmark PRIVATE
    DOWNLOAD_BENCHMARK_PORT=${ondrel_download_benchmark_port}
    "ONDREL_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\"")
add_dependencies (download_benchmark ondrel-release ondrel-codesign)
