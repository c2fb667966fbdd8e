# The checks extract runs for every archive entry and checksum record: safePath
# and matches. Run build/bin/hot_checks_benchmark; see its source.
add_executable (hot_checks_benchmark "${CMAKE_CURRENT_LIST_DIR}/HotChecksBenchmark.cpp")
target_link_libraries (hot_checks_benchmark PRIVATE ondrel_settings ondrel_core ondrel_juce_engine)
target_compile_options (hot_checks_benchmark PRIVATE -Wall -Wextra)
