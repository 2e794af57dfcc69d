#include "install/event_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "install/install_paths.hpp"
#include "support/checks.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace lv::test {
namespace {

TEST(EventLog, OneLinePerEventWithItsUtcTimeAndProcess) {
  EXPECT_EQ(format_log_line(0, 42, "start"), "1970-01-01T00:00:00Z [42] start\n");

  TempDir dir;
  log_event(dir.path(), "first");
  log_event(dir.path(), "second");
  const std::string log = read_file(event_log_path(dir.path())).value_or("");
  const std::string pid = "[" + std::to_string(::getpid()) + "]";
  ASSERT_EQ(log.size(), 2 * format_log_line(0, ::getpid(), "first").size() + 1);
  EXPECT_EQ(log.substr(20, pid.size() + 8), " " + pid + " first\n");
  EXPECT_EQ(log.substr(log.size() - 8), " second\n");
  struct stat st{};
  ASSERT_EQ(::stat(event_log_path(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U) << "the player's own";
}

// What a server says reaches the log as plain text on one line: no control
// that a terminal would act on, nothing that turns the line around, and no
// more than a few KiB of any one event.
TEST(EventLog, ServerTextIsShownSafely) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"C0 controls and DEL", "a\nb\rc\x7f\x1b[2Jd", "a b c  [2Jd"},
      {"C1 control (CSI, U+009B)",
       "v\xc2\x9b"
       "31m1",
       "v 31m1"},
      {"right-to-left override (U+202E)",
       "1.0\xe2\x80\xae"
       "exe.txt",
       "1.0 exe.txt"},
      {"isolates and marks", "\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8f", " x  "},
      {"a byte that is not UTF-8",
       "a\x9b"
       "b\xff",
       "a?b?"},
      {"other non-ASCII text stays", "caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_log_line(0, 1, c.text), "1970-01-01T00:00:00Z [1] " + c.shown + "\n");
  }
  const std::string huge(900'000, 'v');
  const std::string line = format_log_line(0, 1, "manifest: ok, version " + huge);
  EXPECT_LE(line.size(), EVENT_TEXT_LIMIT + 64);
  EXPECT_TRUE(line.ends_with(" bytes cut]\n")) << line.substr(line.size() - 40);
}

// A log another user put there (to read what the player's program writes)
// is left alone. Needs root to make a file of another user's.
TEST(EventLog, ALogOwnedByAnotherUserIsNeverWritten) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "another user's file needs root to make";
  }
  TempDir dir;
  ASSERT_OK(write_file(event_log_path(dir.path()), "theirs\n", 0666));
  ASSERT_EQ(::chown(event_log_path(dir.path()).c_str(), 65534, 65534), 0);
  log_event(dir.path(), "the player's event");
  EXPECT_EQ(read_file(event_log_path(dir.path())).value_or(""), "theirs\n");
}

// A server's 900 KB version, logged at every start, never takes a log file
// past its bound.
TEST(EventLog, HugeEventsKeepEachFileWithinItsBound) {
  TempDir dir;
  const std::string huge(900'000, 'v');
  for (int run = 0; run < 400; ++run) {
    log_event(dir.path(), "manifest: ok, version " + huge);
  }
  EXPECT_LE(read_file(event_log_path(dir.path())).value_or("").size(), EVENT_LOG_LIMIT);
  EXPECT_LE(read_file(event_log_old_path(dir.path())).value_or("").size(), EVENT_LOG_LIMIT);
}

// Years of daily starts: 10,000 runs of about ten events each leave the log
// and the one older file, each within the bound, and the newest events in
// the log.
TEST(EventLog, StaysBoundedAfterTenThousandRuns) {
  TempDir dir;
  const std::string event(80, 'x');
  for (int run = 0; run < 10'000; ++run) {
    for (int e = 0; e < 10; ++e) {
      log_event(dir.path(), event);
    }
  }
  log_event(dir.path(), "the last event");
  const std::string log = read_file(event_log_path(dir.path())).value_or("");
  const std::string older = read_file(event_log_old_path(dir.path())).value_or("");
  EXPECT_LE(log.size(), EVENT_LOG_LIMIT);
  EXPECT_LE(older.size(), EVENT_LOG_LIMIT);
  EXPECT_GT(older.size(), EVENT_LOG_LIMIT - 200) << "the older file is a full log";
  EXPECT_TRUE(log.ends_with(" the last event\n"));
  EXPECT_EQ(lv::test::list_dir(dir.path()),
            (std::vector<std::string>{std::string(EVENT_LOG_NAME), std::string(EVENT_LOG_OLD_NAME)}));
}

// What is at the log's names is never written through or waited for: a
// link to a file of the user's is replaced, not followed; a directory or a
// FIFO is cleared.
TEST(EventLog, StrayEntriesAtItsNamesAreReplaced) {
  TempDir dir;
  const std::string outside = dir.file("notes.txt");
  ASSERT_OK(write_file(outside, "the user's own notes"));
  const std::string install = dir.file("lumenvale");
  ASSERT_EQ(::mkdir(install.c_str(), 0700), 0);

  ASSERT_EQ(::symlink(outside.c_str(), event_log_path(install).c_str()), 0);
  log_event(install, "over a link");
  EXPECT_EQ(read_file(outside), "the user's own notes");
  EXPECT_TRUE(read_file(event_log_path(install)).value_or("").ends_with(" over a link\n"));

  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a directory");
    ASSERT_OK(test::remove_if_present(event_log_path(install)));
    ASSERT_EQ(fifo ? ::mkfifo(event_log_path(install).c_str(), 0600)
                   : ::mkdir(event_log_path(install).c_str(), 0700),
              0);
    log_event(install, "over a stray");
    EXPECT_EQ(read_file(event_log_path(install)).value_or("").substr(20),
              " [" + std::to_string(::getpid()) + "] over a stray\n");
  }
  log_event(dir.file("missing"), "nowhere to go");  // no install directory: nothing happens, nothing fails
  EXPECT_FALSE(lv::test::path_exists(dir.file("missing")));
}

}  // namespace
}  // namespace lv::test
