# The updater: the manifest's address and the key that signs the archives are part
# of the build. The defaults are placeholders in the release form (an https address
# ending in /latest.json; Base64 of a minisign public key file, 152 characters);
# the release build sets the maker's own. A release is signed with
#   minisign -S -s <key> -m noverra-<version>-linux-x86_64.tar.gz -t "version:<version>"
# and the manifest's platforms.linux-x86_64.signature is the Base64 of the .minisig
# file: the app installs only an archive whose signed comment names the version offered.
set(NOVERRA_UPDATE_ENDPOINT "https://updates.noverra.app/latest.json"
  CACHE STRING "Address of the update manifest (https, path /latest.json)")
set(NOVERRA_UPDATE_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTdDQUUzODdCNzFFREI0MQpSV1JCMng2M2grUEtsd1ZLNHZwZURWNTZRMVdoUXNsZWMzaEJpbXYxaE1DN0ZNVnBZbzRraXZ3aQo="
  CACHE STRING "Base64 of the minisign public key file that signs the update archives")
string(LENGTH "${NOVERRA_UPDATE_PUBKEY}" noverra_pubkey_length)
if(NOT noverra_pubkey_length EQUAL 152)
  message(FATAL_ERROR "NOVERRA_UPDATE_PUBKEY must be the 152-character Base64 of a minisign public key file")
endif()
if(NOT NOVERRA_UPDATE_ENDPOINT MATCHES "^https://[^/]+(/.*)?/latest\\.json$")
  message(FATAL_ERROR "NOVERRA_UPDATE_ENDPOINT must be an https address whose path ends in /latest.json")
endif()

pkg_check_modules(NOVERRA_SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
target_link_libraries(noverra_app_lib PRIVATE PkgConfig::NOVERRA_SODIUM CURL::libcurl ZLIB::ZLIB)
target_compile_definitions(noverra_app_lib PRIVATE
  NOVERRA_UPDATE_ENDPOINT="${NOVERRA_UPDATE_ENDPOINT}"
  NOVERRA_UPDATE_PUBKEY="${NOVERRA_UPDATE_PUBKEY}")
