ondrel_engine_test (feed_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/FeedTest.cpp"
    LIBRARIES PkgConfig::SODIUM nlohmann_json::nlohmann_json)
