// Whatever a user or another program left in the install directory: links
// to the user's other files, FIFOs and devices at the launcher's, the
// download's and the state file's names. Each update ends promptly with the
// new launcher installed as a regular executable file, the state recorded in
// a regular file, and nothing written through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/fault_tracing.hpp"
#include "support/update_run_fixture.hpp"

namespace lv::test {
namespace {

class OddFiles : public ::testing::Test {};

bool is_regular(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST_F(OddFiles, UpdateEndsPromptlyAndWritesThroughNothing) {
  struct Case {
    const char* name;
    // Prepares the install directory; `user_file` is another file of the
    // user's, outside it.
    std::function<void(UpdateRun&, const std::string& user_file)> arrange;
  };
  const auto fifo = [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); };
  const auto link = [](const std::string& target, const std::string& path) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  };
  const Case cases[] = {
      {"lv-launcher.tmp a link to another file of the user's",
       [&](UpdateRun& f, const std::string& user_file) {
         f.install(OLD_LAUNCHER, "1.0");
         link(user_file, f.tmp());
       }},
      {"lv-launcher.tmp a FIFO",
       [&](UpdateRun& f, const std::string&) {
         f.install(OLD_LAUNCHER, "1.0");
         fifo(f.tmp());
       }},
      {"lv-launcher a FIFO, state current",
       [&](UpdateRun& f, const std::string&) {
         ASSERT_OK(write_file(f.state(), state_bytes("2.0")));
         fifo(f.launcher());
       }},
      {"lv-launcher a link to /dev/zero, state current",
       [&](UpdateRun& f, const std::string&) {
         ASSERT_OK(write_file(f.state(), state_bytes("2.0")));
         link("/dev/zero", f.launcher());
       }},
      {"prelauncher_state.json a FIFO",
       [&](UpdateRun& f, const std::string&) {
         ASSERT_OK(write_file(f.launcher(), OLD_LAUNCHER, 0755));
         fifo(f.state());
       }},
      {"prelauncher_state.json a link to another file of the user's",
       [&](UpdateRun& f, const std::string& user_file) {
         ASSERT_OK(write_file(f.launcher(), OLD_LAUNCHER, 0755));
         link(user_file, f.state());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun f;
    f.prepare();
    f.start_server();
    const std::string user_file = f.home.path() + "/notes.txt";
    ASSERT_OK(write_file(user_file, "the user's own notes", 0600));
    c.arrange(f, user_file);
    if (HasFatalFailure()) {
      return;
    }

    const ProcessOutput end =
        run_to_end({UPDATE_ONCE_PATH, f.install_dir, f.base_url(), shared_pki().ca_file}, without_proxies(),
                   std::chrono::seconds(20));

    EXPECT_TRUE(end.exited(0)) << end.err;
    EXPECT_TRUE(is_regular(f.launcher()));
    EXPECT_EQ(read_file(f.launcher()), f.body);
    EXPECT_EQ(file_mode(f.launcher()), 0755U);
    EXPECT_TRUE(is_regular(f.state()));
    EXPECT_EQ(read_file(f.state()), state_bytes("2.0"));
    EXPECT_FALSE(path_exists(f.tmp()));
    EXPECT_FALSE(path_exists(f.old()));
    EXPECT_EQ(read_file(user_file), "the user's own notes");
    EXPECT_EQ(file_mode(user_file), 0600U);
  }
}

}  // namespace
}  // namespace lv::test
