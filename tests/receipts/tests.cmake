ondrel_engine_test (receipts_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/ReceiptTest.cpp"
    LIBRARIES PkgConfig::SODIUM nlohmann_json::nlohmann_json)
