// What lv-publish's own requests tell a server about it: `check` and the
// live signature read before signing name themselves lv-publish, never the
// pre-launcher, so a CDN's access log does not count them as players'
// starts and installs.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/version.hpp"
#include "live_signature.hpp"
#include "publish.hpp"
#include "support/checks.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/minisign_keys.hpp"
#include "support/shared_environment.hpp"
#include "support/temp_dir.hpp"
#include "support/test_https_server.hpp"
#include "tool_commands.hpp"

namespace lv::test {
namespace {

std::string user_agent_of(const SeenRequest& r) {
  const auto it = r.headers.find("User-Agent");
  return it == r.headers.end() ? std::string("(none)") : it->second;
}

TEST(LvPublishRequests, NameThemselvesLvPublishNotThePreLauncher) {
  TempDir tmp("lv-publish");
  ASSERT_FALSE(std::string(LV_MINISIGN).empty()) << "the minisign tool was not found when configuring";
  ASSERT_OK(make_minisign_key_pair(LV_MINISIGN, tmp / "k.pub", tmp / "k.key"));
  ASSERT_OK(write_file(tmp / "v1", "release one"));
  const std::string site = tmp / "site";
  ASSERT_TRUE(publish_launcher({"1", site, tmp / "v1", false, tmp / "k.key"}).has_value());

  const TestPki& pki = shared_pki();
  TestHttpsServer server(pki.server_cert, pki.server_key);
  ASSERT_TRUE(server.routes().set_mount_point("/", site));
  server.start();

  // Every file a player would fetch, each asked as lv-publish's check.
  ASSERT_EQ(run_check_command(
                {server.base_url(), "--ca-file", pki.ca_file, "--public-key", tmp / "k.pub", "--tree", site}),
            0);
  const std::vector<SeenRequest> checked = server.requests();
  std::set<std::string> paths;
  for (const SeenRequest& r : checked) {
    SCOPED_TRACE(r.path);
    paths.insert(r.path);
    EXPECT_EQ(user_agent_of(r), "lv-publish/" LV_PRELAUNCHER_VERSION " (check)");
  }
  EXPECT_TRUE(paths.contains("/launcher/linux/manifest.json"));
  EXPECT_TRUE(paths.contains("/launcher/linux/sha256/" + sha256_hex("release one")));

  // The live signature a publish reads before signing.
  const auto live = fetch_served_signature(server.base_url(), pki.ca_file);
  ASSERT_TRUE(live.has_value()) << live.error().message;
  EXPECT_TRUE(live->has_value());
  const std::vector<SeenRequest> all = server.requests();
  ASSERT_EQ(all.size(), checked.size() + 1);
  EXPECT_EQ(all.back().path, "/launcher/linux/manifest.json.minisig");
  EXPECT_EQ(user_agent_of(all.back()), "lv-publish/" LV_PRELAUNCHER_VERSION " (publish)");
}

}  // namespace
}  // namespace lv::test
