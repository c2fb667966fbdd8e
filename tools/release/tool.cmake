if (NOT TARGET PkgConfig::HTTPLIB)
    pkg_check_modules (HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()

file (GLOB ondrel_release_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
add_executable (ondrel-release ${ondrel_release_sources})
target_link_libraries (ondrel-release PRIVATE ondrel_engine PkgConfig::SODIUM PkgConfig::LIBZIP PkgConfig::HTTPLIB OpenSSL::Crypto nlohmann_json::nlohmann_json)
target_compile_options (ondrel-release PRIVATE -Wall -Wextra)
# pack, verify and serve prove packages with the installer's own binary
# verification, which runs the code-signature stand-in found beside the tool.
add_dependencies (ondrel-release ondrel-codesign)
