// A launcher left only as lv-launcher.old (a crash between renaming the old
// launcher aside and moving the new one in, where hard links are missing) is
// put back before the run looks for a launcher, so it starts even without
// the server. Anything else at lv-launcher.old is left alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <variant>

#include "support/update_run_fixture.hpp"

namespace lv::test {
namespace {

class Recovery : public ::testing::Test {};

TEST_F(Recovery, LauncherLeftAsOldIsPutBack) {
  struct Case {
    const char* name;
    void (*setup)(UpdateRun&);
    bool starts;                 // a launcher starts although the server is out of reach
    std::string launcher_after;  // "" for none
    bool old_stays;
  };
  const Case cases[] = {
      {"only lv-launcher.old",
       [](UpdateRun& f) {
         f.install(OLD_LAUNCHER, "1.0");
         ASSERT_EQ(::rename(f.launcher().c_str(), f.old().c_str()), 0);
       },
       true, OLD_LAUNCHER, false},
      {"lv-launcher.old is a directory", [](UpdateRun& f) { ASSERT_EQ(::mkdir(f.old().c_str(), 0755), 0); },
       false, "", true},
      {"both present: the launcher is kept as it is",
       [](UpdateRun& f) {
         f.install(OLD_LAUNCHER, "1.0");
         ASSERT_OK(write_file(f.old(), "#!/bin/sh\n# older\n", 0755));
       },
       true, OLD_LAUNCHER, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun f;
    f.prepare();  // no server: unreachable
    c.setup(f);
    const Outcome out = f.run();
    if (c.starts) {
      EXPECT_TRUE(std::holds_alternative<Launching>(out.final_status))
          << ::testing::PrintToString(out.final_status);
      EXPECT_EQ(out.launched, 1);
    } else {
      EXPECT_EQ(out.final_status,
                UpdateStatus{Failed{"Cannot reach update server: error sending request for url (" +
                                    f.manifest_url() + ")"}});
    }
    if (c.launcher_after.empty()) {
      EXPECT_FALSE(path_exists(f.launcher()));
    } else {
      EXPECT_EQ(read_file(f.launcher()), c.launcher_after);
      EXPECT_EQ(file_mode(f.launcher()), 0755U);
    }
    EXPECT_EQ(path_exists(f.old()), c.old_stays);
  }
}

}  // namespace
}  // namespace lv::test
