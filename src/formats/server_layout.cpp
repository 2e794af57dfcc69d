#include "formats/server_layout.hpp"

#include "formats/launcher_manifest.hpp"
#include "formats/manifest_signature.hpp"

namespace lv {

std::string served_dir() {
  std::string dir = "launcher/";
  dir += PLATFORM_NAME;
  return dir;
}

std::string served_file_path(std::string_view file_name) {
  std::string path = served_dir();
  path += '/';
  path += file_name;
  return path;
}

std::string server_file_url(std::string_view base_url, std::string_view file_name) {
  std::string url(base_url);
  url += '/';
  url += served_file_path(file_name);
  return url;
}

std::string manifest_url(std::string_view base_url) {
  return server_file_url(base_url, MANIFEST_NAME);
}

std::string manifest_signature_url(std::string_view base_url) {
  return server_file_url(base_url, MANIFEST_SIGNATURE_NAME);
}

std::string launcher_download_url(std::string_view base_url) {
  return server_file_url(base_url, SERVED_LAUNCHER_NAME);
}

}  // namespace lv
