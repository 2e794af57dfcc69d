# Libraries built from Debian's source packages by scripts/build-deps.sh (once;
# later configures find them in LV_DEPS_DIR), and the targets that choose
# between the development stack and the self-contained one.
#
#   glfw            GLFW 3.4, static, in every build that has the window
#   lv_http_libs    libcurl (+ its TLS library) for lv_libraries
#   lv_crypto_libs  libcrypto for lv_libraries
#   lv_zstd_libs    libzstd (launcher patches) for lv_libraries
#
# A target with the property LV_SELF_CONTAINED set (the shipped program, see
# lv_add_prelauncher_executable) links the static libcurl and OpenSSL through
# the two lv_*_libs targets; every other target (the tests) links Debian's
# shared ones. Both are compiled against the same curl and OpenSSL headers.

set(lv_deps_wanted "")
if(LV_BUILD_WINDOW)
  list(APPEND lv_deps_wanted glfw)
endif()
if(LV_DIST)
  list(APPEND lv_deps_wanted curl)
endif()
if(lv_deps_wanted)
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/build-deps.sh ${LV_DEPS_DIR} ${lv_deps_wanted}
                  COMMAND_ERROR_IS_FATAL ANY)
endif()

if(LV_BUILD_WINDOW)
  find_package(glfw3 3.4 REQUIRED CONFIG PATHS ${LV_DEPS_DIR}/glfw NO_DEFAULT_PATH)
endif()

add_library(lv_http_libs INTERFACE)
add_library(lv_crypto_libs INTERFACE)
add_library(lv_zstd_libs INTERFACE)
find_path(LV_ZSTD_INCLUDE_DIR zstd.h REQUIRED)
find_library(LV_LIBZSTD NAMES zstd REQUIRED)
target_include_directories(lv_zstd_libs SYSTEM INTERFACE ${LV_ZSTD_INCLUDE_DIR})
if(LV_DIST)
  find_library(LV_LIBSSL_STATIC NAMES libssl.a REQUIRED)
  find_library(LV_LIBCRYPTO_STATIC NAMES libcrypto.a REQUIRED)
  add_library(lv_crypto_static STATIC IMPORTED)
  set_target_properties(lv_crypto_static PROPERTIES
    IMPORTED_LOCATION ${LV_LIBCRYPTO_STATIC}
    INTERFACE_LINK_LIBRARIES "Threads::Threads")
  add_library(lv_ssl_static STATIC IMPORTED)
  set_target_properties(lv_ssl_static PROPERTIES
    IMPORTED_LOCATION ${LV_LIBSSL_STATIC}
    INTERFACE_LINK_LIBRARIES lv_crypto_static)
  add_library(lv_curl_static STATIC IMPORTED)
  set_target_properties(lv_curl_static PROPERTIES
    IMPORTED_LOCATION ${LV_DEPS_DIR}/curl/lib/libcurl.a
    INTERFACE_LINK_LIBRARIES "lv_ssl_static;Threads::Threads")

  set(self_contained "$<BOOL:$<TARGET_PROPERTY:LV_SELF_CONTAINED>>")
  target_link_libraries(lv_http_libs INTERFACE "$<IF:${self_contained},lv_curl_static,CURL::libcurl>")
  target_link_libraries(lv_crypto_libs INTERFACE "$<IF:${self_contained},lv_crypto_static,OpenSSL::Crypto>")
  # Debian's libzstd.a: the same version and headers as the shared library.
  find_library(LV_LIBZSTD_STATIC NAMES libzstd.a REQUIRED)
  target_link_libraries(lv_zstd_libs INTERFACE "$<IF:${self_contained},${LV_LIBZSTD_STATIC},${LV_LIBZSTD}>")
  # Headers only from Debian's packages: the same versions as the static builds.
  target_include_directories(lv_http_libs INTERFACE $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
  target_include_directories(lv_crypto_libs INTERFACE $<TARGET_PROPERTY:OpenSSL::Crypto,INTERFACE_INCLUDE_DIRECTORIES>)
else()
  target_link_libraries(lv_http_libs INTERFACE CURL::libcurl)
  target_link_libraries(lv_crypto_libs INTERFACE OpenSSL::Crypto)
  target_link_libraries(lv_zstd_libs INTERFACE ${LV_LIBZSTD})
endif()
