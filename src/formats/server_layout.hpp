#pragma once

#include <string>
#include <string_view>

namespace lv {

// Where the build server keeps what it offers: every file for this platform
// lies in one folder, "launcher/linux", below the server's origin. The
// pre-launcher asks for these URLs and lv-publish writes this tree, from this
// one definition.
inline constexpr std::string_view PLATFORM_NAME = "linux";

// The launcher as the server offers it, at a fixed name.
inline constexpr std::string_view SERVED_LAUNCHER_NAME = "lv-launcher";

// "launcher/linux": the folder, relative to the served root.
[[nodiscard]] std::string served_dir();

// "launcher/linux/{file_name}": a served file, relative to the served root.
[[nodiscard]] std::string served_file_path(std::string_view file_name);

// "{base_url}/launcher/linux/{file_name}".
[[nodiscard]] std::string server_file_url(std::string_view base_url, std::string_view file_name);

// "{base_url}/launcher/linux/manifest.json".
[[nodiscard]] std::string manifest_url(std::string_view base_url);

// "{base_url}/launcher/linux/manifest.json.minisig".
[[nodiscard]] std::string manifest_signature_url(std::string_view base_url);

// "{base_url}/launcher/linux/lv-launcher".
[[nodiscard]] std::string launcher_download_url(std::string_view base_url);

}  // namespace lv
