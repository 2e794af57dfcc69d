// A launcher left only as lv-launcher.old (a crash between renaming the old
// launcher aside and moving the new one in, where hard links are missing) is
// put back before the run looks for a launcher, so it starts even without
// the server. Anything else at lv-launcher.old is left alone, until a
// download starts: then a copy left beside the launcher goes first.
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

// A crash after the new launcher was moved in and before the old copy was
// cleared leaves lv-launcher.old beside it. It goes before a download
// starts, so a download that then fails or is cut off never leaves three
// launchers' worth on disk; a run with nothing to download leaves it to the
// next replacement.
TEST_F(Recovery, CopyLeftBesideTheLauncherGoesBeforeADownload) {
  struct Case {
    const char* name;
    void (*serve)(UpdateRun&);
    bool downloads;  // false: the launcher is current
  };
  const Case cases[] = {
      {"the download fails", [](UpdateRun& f) { f.launcher_status = 503; }, true},
      {"the server sends another file", [](UpdateRun& f) { f.body += "tampered"; }, true},
      {"nothing to download", [](UpdateRun& f) { f.install(f.body, f.manifest.version); }, false},
  };
  const std::string older = "#!/bin/sh\n# an older launcher\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun f;
    f.prepare();
    f.body = padded_launcher("2.0", 64 * 1024);
    f.manifest = LauncherManifest{"2.0", sha256_hex(f.body), f.body.size()};
    f.install(OLD_LAUNCHER, "1.0");
    ASSERT_OK(write_file(f.old(), older, 0755));
    c.serve(f);
    const Result<std::string> installed = read_file(f.launcher());
    ASSERT_OK(installed);
    f.start_server();
    const Outcome out = f.run();
    if (c.downloads) {
      EXPECT_TRUE(std::holds_alternative<Failed>(out.final_status))
          << ::testing::PrintToString(out.final_status);
      EXPECT_FALSE(path_exists(f.old()));
    } else {
      EXPECT_EQ(out.launched, 1);
      EXPECT_EQ(read_file(f.old()), older);
    }
    // The launcher in place is never what goes.
    EXPECT_EQ(read_file(f.launcher()), *installed);
  }
}

}  // namespace
}  // namespace lv::test
