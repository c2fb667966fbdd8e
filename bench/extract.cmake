# Extraction of a release package of the largest size, timed against the raw
# tools doing the same work. Run build/bin/extract_benchmark; see its source.
add_executable (extract_benchmark "${CMAKE_CURRENT_LIST_DIR}/ExtractBenchmark.cpp" "${CMAKE_CURRENT_LIST_DIR}/BenchmarkSupport.cpp")
# The settings object must be linked directly for its code to be linked in.
target_link_libraries (extract_benchmark PRIVATE ondrel_settings ondrel_core ondrel_juce_engine)
target_compile_options (extract_benchmark PRIVATE -Wall -Wextra)
add_dependencies (extract_benchmark ondrel-release ondrel-codesign)
