# The application's suites share one main that makes the test thread JUCE's
# message thread. The program is single-instance machine-wide, so whatever
# starts it or its window holds the ondrel_application lock (ondrel_view_test
# adds it).
set (ondrel_app_test_main "${CMAKE_CURRENT_LIST_DIR}/TestMain.cpp")

ondrel_view_test (view_test SOURCES "${ondrel_app_test_main}" "${CMAKE_CURRENT_LIST_DIR}/ViewTest.cpp")
ondrel_view_test (application_test SOURCES "${ondrel_app_test_main}" "${CMAKE_CURRENT_LIST_DIR}/ApplicationTest.cpp")
ondrel_view_test (program_test SOURCES "${ondrel_app_test_main}" "${CMAKE_CURRENT_LIST_DIR}/ProgramTest.cpp")
add_dependencies (program_test ondrel-installer)

# The real window under its own Xvfb and openbox; leaves a screenshot in the
# build folder.
add_test (NAME window_test
          COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/window_test.sh"
                  "$<TARGET_FILE:ondrel-installer>" "${CMAKE_BINARY_DIR}/artifacts/window_test")
set_tests_properties (window_test PROPERTIES RESOURCE_LOCK ondrel_application)
