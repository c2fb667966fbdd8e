# verifyBinary with the real code-signature stand-in beside the test.
ondrel_engine_test (binary_test SOURCES "${CMAKE_CURRENT_LIST_DIR}/BinaryTest.cpp" "${CMAKE_CURRENT_LIST_DIR}/Bundles.cpp")
add_dependencies (binary_test ondrel-codesign)

# verifyBinary with a scripted verifier that each test tells, through its
# environment, how to answer.
set (ondrel_scripted_verifier "${CMAKE_BINARY_DIR}/tests/binary/scripted-codesign")
file (WRITE "${ondrel_scripted_verifier}" [=[#!/bin/sh
if [ -n "$ONDREL_TEST_VERIFIER_ARGUMENTS" ]; then
    printf '%s\n' "$@" > "$ONDREL_TEST_VERIFIER_ARGUMENTS"
fi
printf '%s' "$ONDREL_TEST_VERIFIER_OUTPUT"
# A descendant that keeps the output open, as long as it is let live.
if [ -n "$ONDREL_TEST_VERIFIER_DESCENDANT_PID" ]; then
    sleep 60 &
    echo $! > "$ONDREL_TEST_VERIFIER_DESCENDANT_PID"
fi
# Side by side: the bundle named in ONDREL_TEST_VERIFIER_WAITING refuses
# only after another bundle's verifier has refused, which it hears through the
# FIFO; a verifier that waits for one that never runs is killed at its time.
if [ -n "$ONDREL_TEST_VERIFIER_FIFO" ]; then
    bundle="${3##*/}"
    if [ "$bundle" = "$ONDREL_TEST_VERIFIER_WAITING" ]; then
        read -r before < "$ONDREL_TEST_VERIFIER_FIFO"
        printf '%s refused after %s' "$bundle" "$before"
        exit 1
    fi
    printf '%s refused' "$bundle"
    echo "$bundle" > "$ONDREL_TEST_VERIFIER_FIFO"
    exit 1
fi
case "$ONDREL_TEST_VERIFIER" in
    accept) exit 0 ;;
    crash) kill -SEGV $$ ;;
    kill) kill -KILL $$ ;;
    exit3) exit 3 ;;
    hang) echo $$ > "$ONDREL_TEST_VERIFIER_PID"; exec sleep 60 ;;
esac
exit 1
]=])
file (CHMOD "${ondrel_scripted_verifier}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The verifier's wait is 3 s here instead of 15 s.
ondrel_add_settings (binary_scripted_settings "${ONDREL_SERVICE_ORIGIN}" "${ONDREL_RELEASE_PUBLIC_KEY}" "${ondrel_scripted_verifier}"
    TIME_LIMITS 60000 1800000 30000 3000)
ondrel_engine_test (binary_scripted_tool_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/ScriptedVerifierTest.cpp" "${CMAKE_CURRENT_LIST_DIR}/Bundles.cpp"
    SETTINGS binary_scripted_settings)

# A verifier that is not there, and one that cannot be run.
set (ondrel_unrunnable_verifier "${CMAKE_BINARY_DIR}/tests/binary/unrunnable-codesign")
file (WRITE "${ondrel_unrunnable_verifier}" "#!/bin/sh\nexit 0\n")
file (CHMOD "${ondrel_unrunnable_verifier}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
ondrel_add_settings (binary_missing_settings "${ONDREL_SERVICE_ORIGIN}" "${ONDREL_RELEASE_PUBLIC_KEY}" "ondrel-codesign-absent")
ondrel_add_settings (binary_unrunnable_settings "${ONDREL_SERVICE_ORIGIN}" "${ONDREL_RELEASE_PUBLIC_KEY}" "${ondrel_unrunnable_verifier}")
ondrel_engine_test (binary_missing_tool_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/UnavailableVerifierTest.cpp" "${CMAKE_CURRENT_LIST_DIR}/Bundles.cpp"
    SETTINGS binary_missing_settings)
ondrel_engine_test (binary_unrunnable_tool_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/UnavailableVerifierTest.cpp" "${CMAKE_CURRENT_LIST_DIR}/Bundles.cpp"
    SETTINGS binary_unrunnable_settings)
