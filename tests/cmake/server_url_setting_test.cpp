// The BUILD_SERVER_URL build setting, run through the same CMake function the
// configuration uses (in CMake's script mode): an https:// origin alone, and
// never one with user information, whose password would be shown on screen
// and written to every player's log.
#include <gtest/gtest.h>

#include <string>

#include "support/process.hpp"

namespace lv::test {
namespace {

TEST(ServerUrlSetting, AnHttpsOriginWithoutUserInformation) {
  struct Case {
    const char* url;
    bool accepted;
    const char* says;  // in the refusal
  };
  const Case cases[] = {
      {"https://builds.lumenvale.example", true, ""},
      {"https://127.0.0.1:8443", true, ""},
      {"https://user:hunter2@builds.lumenvale.example", false, "must not carry user information"},
      {"https://user@builds.lumenvale.example", false, "must not carry user information"},
      {"https://:hunter2@builds.lumenvale.example:443", false, "must not carry user information"},
      {"http://builds.lumenvale.example", false, "https:// origin"},
      {"https://builds.lumenvale.example/", false, "https:// origin"},
      {"https://builds.lumenvale.example/games", false, "https:// origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto run = run_process(
        command({LV_CMAKE, std::string("-DBUILD_SERVER_URL=") + c.url, "-P", LV_SERVER_URL_MODULE}));
    ASSERT_TRUE(run.has_value()) << run.error().message;
    EXPECT_EQ(run->exited(0), c.accepted) << run->err;
    if (!c.accepted) {
      EXPECT_NE(run->err.find(c.says), std::string::npos) << run->err;
      EXPECT_EQ(run->err.find("hunter2"), std::string::npos) << "the password is never repeated";
    }
  }
}

}  // namespace
}  // namespace lv::test
