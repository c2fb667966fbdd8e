# The code-signature stand-in, built beside the installer and the tests, which
# find it there by its file name.
add_executable (ondrel-codesign "${CMAKE_CURRENT_LIST_DIR}/Main.cpp")
target_link_libraries (ondrel-codesign PRIVATE ondrel_engine)
target_compile_options (ondrel-codesign PRIVATE -Wall -Wextra)
