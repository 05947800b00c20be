# Included into the Windows dependencies' builds of mbed TLS and libcurl
# (CMAKE_PROJECT_INCLUDE): our configuration changes, as the program sees them.
add_compile_definitions(MBEDTLS_USER_CONFIG_FILE="launcher_mbedtls_config.h")
include_directories(BEFORE "${CMAKE_CURRENT_LIST_DIR}/../net/mbedtls")
