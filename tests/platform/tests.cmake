# Starts processes named like audio hosts: no other suite may look at the
# process list meanwhile.
ondrel_engine_test (running_apps_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/RunningAppsTest.cpp"
    PROPERTIES RESOURCE_LOCK ondrel_process_list)
