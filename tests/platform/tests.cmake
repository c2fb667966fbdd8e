# Starts processes named like audio hosts: no other suite may look at the
# process list meanwhile.
ondrel_engine_test (running_apps_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/RunningAppsTest.cpp" "${CMAKE_CURRENT_LIST_DIR}/../install/EngineFixture.cpp"
    PROPERTIES RESOURCE_LOCK ondrel_process_list)

# runningDaws alone, for the tests that give it another process lister.
add_executable (ondrel-running-daws "${CMAKE_CURRENT_LIST_DIR}/RunningDawsChild.cpp")
target_link_libraries (ondrel-running-daws PRIVATE ondrel_engine)
add_dependencies (running_apps_test ondrel-running-daws)
