#include "formats/server_layout.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lv {
namespace {

// The build server's interface: the pre-launcher asks for exactly these URLs
// and lv-publish writes exactly these paths below its output directory.
TEST(ServerLayout, UrlsAndServedPathsAreTheServersInterface) {
  const std::string base = "https://builds.example.com:8443";
  struct Case {
    std::string got;
    const char* expected;
  };
  const Case cases[] = {
      {served_dir(), "launcher/linux"},
      {served_file_path("lv-launcher"), "launcher/linux/lv-launcher"},
      {manifest_url(base), "https://builds.example.com:8443/launcher/linux/manifest.json"},
      {manifest_signature_url(base), "https://builds.example.com:8443/launcher/linux/manifest.json.minisig"},
      {launcher_download_url(base), "https://builds.example.com:8443/launcher/linux/lv-launcher"},
      {server_file_url(base, "other"), "https://builds.example.com:8443/launcher/linux/other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.expected);
  }
}

}  // namespace
}  // namespace lv
