# System libraries the library links, as one interface target.
add_library(kestrin_deps INTERFACE)
target_link_libraries(kestrin_deps INTERFACE OpenSSL::Crypto OpenSSL::SSL Threads::Threads)
find_package(nlohmann_json 3.10 REQUIRED)
target_link_libraries(kestrin_deps INTERFACE nlohmann_json::nlohmann_json)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(kestrin_deps INTERFACE PkgConfig::ICU)
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
target_link_libraries(kestrin_deps INTERFACE PkgConfig::SECP256K1)
