# The application's suites share one main that makes the test thread JUCE's
# message thread. The program keeps one window per account, and the tests all
# run as one account: with $XDG_RUNTIME_DIR set they would meet in one
# second-start socket, so whatever starts the program or its window holds the
# ondrel_application lock (ondrel_view_test adds it).
set (ondrel_app_test_main "${CMAKE_CURRENT_LIST_DIR}/TestMain.cpp")

# A window's view runs the startup check, whose engine asks the service on a
# loopback port of this folder's own (never whatever serves the default port)
# and takes the machine-wide installation lock for its recovery.
set (ondrel_view_test_port 47821)
ondrel_add_settings (view_test_settings "http://127.0.0.1:${ondrel_view_test_port}" "${ONDREL_DEVELOPMENT_KEY}" "ondrel-codesign")
set (ondrel_startup_check_locks ondrel_port_${ondrel_view_test_port} ondrel_installation_lock ondrel_process_list)

ondrel_view_test (view_test SOURCES "${ondrel_app_test_main}" "${CMAKE_CURRENT_LIST_DIR}/ViewTest.cpp")
ondrel_view_test (application_test
    SOURCES "${ondrel_app_test_main}" "${CMAKE_CURRENT_LIST_DIR}/ApplicationTest.cpp"
    SETTINGS view_test_settings)
set_property (TEST application_test APPEND PROPERTY RESOURCE_LOCK ${ondrel_startup_check_locks})
ondrel_view_test (program_test SOURCES "${ondrel_app_test_main}" "${CMAKE_CURRENT_LIST_DIR}/ProgramTest.cpp")
add_dependencies (program_test ondrel-installer)

# The view's actions against the real development service, started by the
# tests on that port.
ondrel_view_test (view_actions_test
    SOURCES "${ondrel_app_test_main}" "${CMAKE_CURRENT_LIST_DIR}/ViewActionsTest.cpp"
    SETTINGS view_test_settings
    PROPERTIES TIMEOUT 600)
set_property (TEST view_actions_test APPEND PROPERTY RESOURCE_LOCK ${ondrel_startup_check_locks})
target_compile_definitions (view_actions_test PRIVATE VIEW_TEST_PORT=${ondrel_view_test_port})
add_dependencies (view_actions_test ondrel-release ondrel-codesign ondrel-lock-holder)

# The download bar during a real install: the engine asks the paced relay on
# the view's port, which stands in front of the development service on the
# next one.
set (ondrel_view_upstream_port 47822)
ondrel_view_test (download_bar_test
    SOURCES "${ondrel_app_test_main}" "${CMAKE_CURRENT_LIST_DIR}/DownloadBarTest.cpp" ${ondrel_orchestration_fixture_sources}
    SETTINGS view_test_settings
    LIBRARIES PkgConfig::LIBZIP
    PROPERTIES TIMEOUT 600)
set_property (TEST download_bar_test APPEND PROPERTY RESOURCE_LOCK ${ondrel_startup_check_locks} ondrel_port_${ondrel_view_upstream_port})
# The orchestration fixture's service and relay take their ports from these.
target_compile_definitions (download_bar_test PRIVATE
    ORCHESTRATION_TEST_PORT=${ondrel_view_test_port}
    VIEW_TEST_PORT=${ondrel_view_test_port}
    VIEW_UPSTREAM_PORT=${ondrel_view_upstream_port})
add_dependencies (download_bar_test ondrel-release ondrel-codesign ondrel-paced-relay)

# The real window under its own Xvfb and openbox; leaves a screenshot in the
# build folder.
add_test (NAME window_test
          COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/window_test.sh"
                  "$<TARGET_FILE:ondrel-installer>" "${CMAKE_BINARY_DIR}/artifacts/window_test")
# Its startup check takes the installation lock for its recovery.
set_tests_properties (window_test PROPERTIES RESOURCE_LOCK "ondrel_application;ondrel_installation_lock")

# The installer program once more, asking the service on the test port, for
# the install in the real window.
add_executable (window_test_installer "${PROJECT_SOURCE_DIR}/app/Main.cpp")
target_link_libraries (window_test_installer PRIVATE ondrel_app view_test_settings)
add_dependencies (window_test_installer ondrel-release ondrel-codesign ondrel-paced-relay)

add_test (NAME install_window_test
          COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/install_window_test.sh"
                  "$<TARGET_FILE:window_test_installer>" "$<TARGET_FILE:ondrel-release>" "$<TARGET_FILE:ondrel-paced-relay>"
                  ${ondrel_view_test_port} ${ondrel_view_upstream_port}
                  "${PROJECT_SOURCE_DIR}/tests/fixtures/development-release-key.secret"
                  "${CMAKE_BINARY_DIR}/artifacts/install_window_test")
set_tests_properties (install_window_test PROPERTIES
    RESOURCE_LOCK "ondrel_application;${ondrel_startup_check_locks};ondrel_port_${ondrel_view_upstream_port}" TIMEOUT 600)

# The real window from the keyboard, and a second start, against the
# development service on the view's port.
add_test (NAME window_focus_test
          COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/window_focus_test.sh"
                  "$<TARGET_FILE:window_test_installer>" "$<TARGET_FILE:ondrel-release>" ${ondrel_view_test_port}
                  "${PROJECT_SOURCE_DIR}/tests/fixtures/development-release-key.secret"
                  "${CMAKE_BINARY_DIR}/artifacts/window_focus_test")
set_tests_properties (window_focus_test PROPERTIES
    RESOURCE_LOCK "ondrel_application;${ondrel_startup_check_locks}" TIMEOUT 300)

# Two accounts' windows side by side, each on its own display, in a mount
# namespace of its own (root only; skipped otherwise).
add_test (NAME window_accounts_test
          COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/window_accounts_test.sh"
                  "$<TARGET_FILE:ondrel-installer>" "${CMAKE_BINARY_DIR}/artifacts/window_accounts_test")
set_tests_properties (window_accounts_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

# Removing the installed edition in the real window, confirmed by keyboard.
add_test (NAME uninstall_window_test
          COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/uninstall_window_test.sh"
                  "$<TARGET_FILE:window_test_installer>" "$<TARGET_FILE:ondrel-release>" ${ondrel_view_test_port}
                  "${PROJECT_SOURCE_DIR}/tests/fixtures/development-release-key.secret"
                  "${CMAKE_BINARY_DIR}/artifacts/uninstall_window_test")
set_tests_properties (uninstall_window_test PROPERTIES
    RESOURCE_LOCK "ondrel_application;${ondrel_startup_check_locks}" TIMEOUT 600)
