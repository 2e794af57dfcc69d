/*
 * Tests the install's state record, which holds one version string. The tests check the exact
 * bytes it is written as, how it escapes and reads back, which other JSON shapes decode and with
 * what error text, and how load_local_state turns any unreadable or rejected file into the empty
 * version. Saves are checked to leave a private regular file and no temporary name behind, to
 * report OS errors with their text, to keep the old state on a torn write, and not to write
 * through or block on links, FIFOs or devices at either name. The launcher_needs_update cases
 * check which inputs call for an update and when the state file is opened.
 */
#include "install/local_state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "formats/file_digest.hpp"
#include "install/atomic_file.hpp"
#include "install/install_paths.hpp"
#include "support/checks.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace lv::test {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// Renders each byte as two lower-case hex digits, going through unsigned char so a byte above 0x7f
// prints as two digits rather than as a sign-extended value, which lets line feeds and quotes be
// compared as one plain string.
std::string hex(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    // Two digits plus the terminating NUL fill the buffer exactly.
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(c));
    out += buf;
  }
  return out;
}

// Pins the encoder's output byte for byte, both as returned and as save_local_state writes it to
// disk, so the two paths cannot drift apart.
TEST(LocalState, WritesTheExactBytes) {
  EXPECT_EQ(hex(encode_local_state("1.4.2")), "7b0a20202276657273696f6e223a2022312e342e32220a7d");
  // The length follows from the layout checked in EscapesAndReadsBack: 2 bytes for the opening
  // brace and line feed, 14 for the indent, quoted key, colon, space and opening quote, 5 for
  // 1.4.2, and 3 for the closing quote, line feed and brace, 24 in all; the torn-write test relies
  // on that size.
  EXPECT_EQ(encode_local_state("1.4.2").size(), 24U);

  TempDir dir;
  ASSERT_TRUE(save_local_state(dir.path(), "1.4.2").has_value());
  EXPECT_EQ(hex(read_file(state_file_path(dir.path())).value_or("")),
            "7b0a20202276657273696f6e223a2022312e342e32220a7d");
}

TEST(LocalState, EscapesAndReadsBack) {
  struct Case {
    const char* name;
    std::string version;
    std::string written;  // what stands between the quotes in the file
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"double quote and tab", "a\"b\tc", R"(a\"b\tc)"},
      {"backslash", R"(a\b)", R"(a\\b)"},
      {"short escapes", "\b\f\n\r", R"(\b\f\n\r)"},
      {"other control bytes", "\x01\x1f"s + "\0"s + "\x0b", R"(\u0001\u001f\u0000\u000b)"},
      {"slash, DEL and non-ASCII unchanged", "1/2\x7f\xC3\xA9\xF0\x9F\x98\x80",
       "1/2\x7f\xC3\xA9\xF0\x9F\x98\x80"},
      {"space and printable ASCII unchanged", " ~{}[]:,", " ~{}[]:,"},
  };
  // One directory serves every case, so each save must replace the previous case's file rather
  // than add to it.
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = encode_local_state(c.version);
    // For every case the layout around the version is fixed, with no final line feed; only the
    // text between the quotes varies.
    EXPECT_EQ(bytes, "{\n  \"version\": \"" + c.written + "\"\n}");
    const auto decoded = decode_local_state(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(decoded->version, c.version);

    // Going through the file must give back the same bytes, and load_local_state must reach the
    // same version as decode_local_state.
    ASSERT_TRUE(save_local_state(dir.path(), c.version).has_value());
    EXPECT_EQ(read_file(state_file_path(dir.path())), bytes);
    EXPECT_EQ(load_local_state(dir.path()).version, c.version);
  }
}

TEST(LocalState, DecodesOtherToolsFilesAndRejectsTheRest) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> version;  // nullopt: rejected
    std::string message;                 // checked when not empty
  };
  // Accepted inputs cover other writers' layouts: a compact or spaced object, a one-element array,
  // and extra members whose nested version keys are skipped. Rejections cover wrong types, missing
  // or repeated fields, bytes after the first document (even a NUL), invalid UTF-8 anywhere
  // including an encoded surrogate, and a leading byte-order mark. An empty message means only the
  // rejection itself is checked.
  const Case cases[] = {
      {"compact object", R"({"version":"1.4.2"})", "1.4.2", ""},
      {"array of one string", R"(["1.4.2"])", "1.4.2", ""},
      {"white space and final line feed", " {\n\t\"version\" : \"1\"\r\n}\n", "1", ""},
      {"other members skipped", R"({"a": [1, {"version": 2}], "version": "1", "b": null})", "1", ""},
      {"empty array", "[]", std::nullopt, "invalid length 0, expected struct LocalState with 1 element"},
      {"empty object", "{}", std::nullopt, "missing field `version`"},
      {"number version", R"({"version": 1})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {"null version", R"({"version": null})", std::nullopt, "invalid type: null, expected a string"},
      {"duplicate version", R"({"version": "1", "version": "1"})", std::nullopt, "duplicate field `version`"},
      {"two elements", R"(["1", "2"])", std::nullopt, "trailing characters"},
      {"number element", "[1]", std::nullopt, "invalid type: integer `1`, expected a string"},
      {"bare string", R"("1.4.2")", std::nullopt,
       "invalid type: string \"1.4.2\", expected struct LocalState"},
      {"not json", "not json", std::nullopt, ""},
      {"empty file", "", std::nullopt, ""},
      {"second document", R"({"version": "1"}{})", std::nullopt, "trailing characters"},
      {"NUL after the document", "{\"version\": \"1\"}\0"s, std::nullopt, "trailing characters"},
      {"truncated write", "{\n  \"vers", std::nullopt, ""},
      {"invalid UTF-8 in the version", "{\"version\": \"\xFF\"}", std::nullopt,
       "stream did not contain valid UTF-8"},
      {"invalid UTF-8 after the document", "{\"version\": \"1\"} \xC3", std::nullopt,
       "stream did not contain valid UTF-8"},
      {"UTF-8 surrogate", "{\"version\": \"\xED\xB0\x80\"}", std::nullopt,
       "stream did not contain valid UTF-8"},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\": \"1\"}", std::nullopt, ""},
  };
  // One directory is reused; each case overwrites the state file before loading it.
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decode_local_state(c.bytes);
    if (c.version) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->version, *c.version);
    } else {
      ASSERT_FALSE(got.has_value());
      if (!c.message.empty()) {
        EXPECT_EQ(got.error().message, c.message);
      }
    }
    // The file reader agrees, with every rejection read as the empty version.
    ASSERT_OK(write_file(state_file_path(dir.path()), c.bytes));
    // A caller of load_local_state sees no decode error, only an empty version when the file is
    // rejected.
    EXPECT_EQ(load_local_state(dir.path()).version, c.version.value_or(""));
  }
}

// A missing file, a missing install directory and a directory at the state file's name all load as
// the empty version rather than failing.
TEST(LocalState, UnreadableFileReadsAsEmptyVersion) {
  TempDir dir;
  EXPECT_EQ(load_local_state(dir.path()).version, "") << "no file";
  EXPECT_EQ(load_local_state(dir.file("missing-dir")).version, "") << "no install directory";
  ASSERT_TRUE(fs::create_directory(state_file_path(dir.path())));
  EXPECT_EQ(load_local_state(dir.path()).version, "") << "a directory";
}

// The record is the user's alone, whatever the umask.
TEST(LocalState, SaveReplacesAndCreatesPrivately) {
  TempDir dir;
  const std::string path = state_file_path(dir.path());
  // A 100-byte old file is longer than the 20 bytes of the state for version 2, so a save that
  // rewrote in place without truncating would leave trailing x bytes.
  ASSERT_OK(write_file(path, std::string(100, 'x')));
  ASSERT_TRUE(save_local_state(dir.path(), "2").has_value());
  EXPECT_EQ(read_file(path), encode_local_state("2")) << "a longer old file is truncated";

  // Under umask 0 a file created 0644 or 0666 would keep that mode, and under 027 either would end
  // as 0640, so only a file the save itself makes 0600 passes under both masks.
  for (const mode_t mask : {mode_t{0}, mode_t{027}}) {
    SCOPED_TRACE(mask);
    // Removed first, so the save must create the file anew rather than inherit an existing file's
    // mode.
    fs::remove(path);
    // The umask is process-wide, so it is restored straight after the save, before an assertion
    // could end the test with it still set.
    const mode_t old_mask = umask(mask);
    const auto saved = save_local_state(dir.path(), "3");
    umask(old_mask);
    ASSERT_TRUE(saved.has_value());
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
  }
}

TEST(LocalState, SaveFailuresCarryTheOsError) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string install_dir;
    std::string message;
  };
  // Entries the program cannot clear away (a plain directory it can: see the
  // stray-entry tests).
  ASSERT_OK(lv::test::make_directory_chain(state_file_path(dir.path()), CLEAR_DEPTH_LIMIT + 1));
  // The temporary name inside this directory is blocked by a chain too deep to clear, and the case
  // expects the save to fail with the text File exists.
  const std::string tmp_dir_in_the_way = dir.file("tmp-dir");
  ASSERT_TRUE(fs::create_directory(tmp_dir_in_the_way));
  ASSERT_OK(lv::test::make_directory_chain(state_file_tmp_path(tmp_dir_in_the_way), CLEAR_DEPTH_LIMIT + 1));
  const Case cases[] = {
      {"state file path an unremovable directory", dir.path(), "Is a directory (os error 21)"},
      {"install directory missing", dir.file("missing"), "No such file or directory (os error 2)"},
      {"an unremovable directory at the temporary name", tmp_dir_in_the_way, "File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto saved = save_local_state(c.install_dir, "1.4.2");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message, c.message);
    // Whatever failed, no regular file may be left at the temporary name; the directory chains
    // placed there are not regular files, so they do not trip this check.
    EXPECT_FALSE(fs::is_regular_file(state_file_tmp_path(c.install_dir)));
  }
}

// Links, FIFOs and devices at the state file's name or at its temporary
// name: the save replaces them with a regular file of exactly the state's
// bytes, writes nothing through them and never blocks on them; a load reads
// anything but a regular file as the empty version, at once.
TEST(LocalState, NothingAtItsNamesIsWrittenThroughOrWaitedFor) {
  struct Case {
    const char* name;
    bool at_tmp;       // at the temporary name, else at the state file's
    const char* kind;  // "link to the user's file", "fifo", "link to /dev/zero"
  };
  const Case cases[] = {
      {"state file a link to another file of the user's", false, "user link"},
      {"state file a FIFO", false, "fifo"},
      {"state file a link to /dev/zero", false, "zero"},
      {"temporary name a link to another file of the user's", true, "user link"},
      {"temporary name a FIFO", true, "fifo"},
  };
  alarm(30);  // a wait on a FIFO ends the test here rather than never
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so each starts with only the user's file and the one entry
    // under test.
    TempDir dir;
    const std::string user_file = dir.file("notes.txt");
    ASSERT_OK(write_file(user_file, "the user's own notes"));
    // A fixed mode, so a chmod made through a link by the save would show in the final mode check.
    ASSERT_EQ(chmod(user_file.c_str(), 0600), 0);
    const std::string at = c.at_tmp ? state_file_tmp_path(dir.path()) : state_file_path(dir.path());
    if (std::string_view(c.kind) == "user link") {
      fs::create_symlink(user_file, at);
    } else if (std::string_view(c.kind) == "fifo") {
      ASSERT_EQ(mkfifo(at.c_str(), 0644), 0);
    } else {
      fs::create_symlink("/dev/zero", at);
    }
    // Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends, so a load
    // that read either like a file would hang; the alarm above bounds that.
    if (!c.at_tmp) {
      EXPECT_EQ(load_local_state(dir.path()).version, "");
    }

    const auto saved = save_local_state(dir.path(), "1.4.2");
    ASSERT_TRUE(saved.has_value()) << saved.error().message;

    const std::string path = state_file_path(dir.path());
    // symlink_status looks at the entry itself, so a link left at the name fails here even when it
    // points to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(read_file(path), encode_local_state("1.4.2"));
    EXPECT_EQ(load_local_state(dir.path()).version, "1.4.2");
    // The temporary name must end with nothing at all, so a link or FIFO placed there has been
    // cleared away.
    EXPECT_FALSE(fs::exists(fs::symlink_status(state_file_tmp_path(dir.path()))));
    // The user's file keeps its bytes and its mode, which shows nothing was written or changed
    // through a link.
    EXPECT_EQ(read_file(user_file), "the user's own notes");
    struct stat st{};
    ASSERT_EQ(stat(user_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
  }
  alarm(0);
}

// Runs save_local_state in a child limited to `limit` bytes per file, so the
// write stops part-way; returns the child's failure text ("" for success).
std::string save_with_file_size_limit(const std::string& install_dir, rlim_t limit) {
  int fds[2];
  if (pipe(fds) != 0) {
    return "pipe failed";
  }
  const pid_t pid = fork();
  // The file size limit applies only to the child, so the parent and later tests write normally;
  // the result comes back through the pipe because expectations checked in the child would not
  // reach the parent's test.
  if (pid == 0) {
    close(fds[0]);
    signal(SIGXFSZ, SIG_IGN);  // report EFBIG instead of dying
    const rlimit rl{limit, limit};
    // Soft and hard limits are both set, so writes past limit bytes of any file fail in the child.
    setrlimit(RLIMIT_FSIZE, &rl);
    const auto saved = save_local_state(install_dir, "1.4.2");
    const std::string msg = saved ? "" : saved.error().message;
    (void)!write(fds[1], msg.data(), msg.size());
    // _exit skips the atexit handlers and stdio flushing inherited from the parent, which would
    // otherwise run a second time.
    _exit(0);
  }
  // Closing the parent's copy of the write end lets read see end of file once the child exits;
  // without it the loop below would never end.
  close(fds[1]);
  std::string msg;
  char buf[256];
  ssize_t n = 0;
  // Reads until end of file, retrying reads cut short by a signal; an empty message means the
  // child's save succeeded.
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) {
      msg.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fds[0]);
  int status = 0;
  // Reaps the child so no zombie is left; the result is read from the pipe, not from the exit
  // status.
  waitpid(pid, &status, 0);
  return msg;
}

TEST(LocalState, TornWriteReportsTheErrorAndKeepsTheOldState) {
  // 0: the first write fails; 10: it is partial, the write of the rest fails.
  for (const rlim_t limit : {rlim_t{0}, rlim_t{10}}) {
    SCOPED_TRACE(limit);
    TempDir dir;
    ASSERT_OK(write_file(state_file_path(dir.path()), encode_local_state("1.4.1")));
    EXPECT_EQ(save_with_file_size_limit(dir.path(), limit), "File too large (os error 27)");
    // The old state must remain byte for byte, showing the partial bytes went only to the
    // temporary file, and that temporary file must be gone afterwards.
    EXPECT_EQ(read_file(state_file_path(dir.path())), encode_local_state("1.4.1"));
    EXPECT_EQ(load_local_state(dir.path()).version, "1.4.1");
    EXPECT_FALSE(fs::exists(state_file_tmp_path(dir.path())));
  }
  TempDir dir;
  // 24 bytes is exactly the size of the state for 1.4.2, so a limit equal to the file's full size
  // must still let the save succeed.
  EXPECT_EQ(save_with_file_size_limit(dir.path(), 24), "") << "exactly enough room";
  EXPECT_EQ(load_local_state(dir.path()).version, "1.4.2");
}

// Counts the opens of the state file while `fn` runs (inotify queues the
// event during the open call itself, so nothing races).
template <class Fn>
int count_state_file_opens(const std::string& install_dir, Fn fn) {
  // Non-blocking, so the drain loop below stops with EAGAIN once the queued events are read
  // instead of waiting for more.
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  // The watch is on the state file itself, so that file must exist first; -1 is returned if the
  // watch cannot be set, and -1 matches neither expected count of 0 or 1.
  if (inotify_add_watch(fd, state_file_path(install_dir).c_str(), IN_OPEN) < 0) {
    close(fd);
    return -1;
  }
  fn();
  int opens = 0;
  alignas(inotify_event) char buf[4096];
  ssize_t n = 0;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    // Events vary in length: each header is followed by len bytes of name, so the next event
    // starts after both.
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // An overflow notice can arrive without being asked for, so only events carrying IN_OPEN are
      // counted.
      opens += (ev->mask & IN_OPEN) != 0 ? 1 : 0;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  close(fd);
  return opens;
}

TEST(LauncherNeedsUpdate, EachBranch) {
  enum class Launcher { MISSING, REGULAR, DIRECTORY, DANGLING_LINK, LINK_TO_FILE };
  const std::string content = "#!/bin/sh\necho launcher\n";
  TempDir scratch;
  ASSERT_OK(write_file(scratch.file("content"), content));
  // The expected digest is computed from real bytes on disk, so a case can offer a matching or a
  // differing digest.
  const auto digest = file_sha256_hex(scratch.file("content"));
  ASSERT_TRUE(digest.has_value());
  const std::string sha = *digest;
  // An upper-case copy of the right digest; the case below expects an update for it, so the digest
  // must match exactly, letter case included.
  std::string upper = sha;
  for (char& ch : upper) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  const std::string saved_142 = encode_local_state("1.4.2");

  struct Case {
    const char* name;
    Launcher launcher;
    std::optional<std::string> state;  // file content; nullopt: no state file
    LauncherManifest manifest;
    bool want;
  };
  // Every manifest gives size 3, not the content's 25 bytes, yet matching cases expect no update,
  // so the size does not decide. The version must equal the recorded one exactly, with older and
  // newer both calling for an update, and a missing or undecodable state counts as the empty
  // version.
  const Case cases[] = {
      {"no state file, version differs", Launcher::REGULAR, std::nullopt, {"1.4.2", sha, 3}, true},
      {"no state file, empty version, digest matches", Launcher::REGULAR, std::nullopt, {"", sha, 3}, false},
      {"compact state, digest matches",
       Launcher::REGULAR,
       R"({"version":"1.4.2"})",
       {"1.4.2", sha, 3},
       false},
      {"written state, digest matches", Launcher::REGULAR, saved_142, {"1.4.2", sha, 3}, false},
      {"array state, digest matches", Launcher::REGULAR, R"(["1.4.2"])", {"1.4.2", sha, 3}, false},
      {"older manifest version", Launcher::REGULAR, saved_142, {"1.4.1", sha, 3}, true},
      {"newer manifest version", Launcher::REGULAR, saved_142, {"1.4.3", sha, 3}, true},
      {"undecodable state, empty version", Launcher::REGULAR, "not json", {"", sha, 3}, false},
      {"undecodable state, real version", Launcher::REGULAR, "not json", {"1.4.2", sha, 3}, true},
      {"digest differs", Launcher::REGULAR, saved_142, {"1.4.2", std::string(64, '0'), 3}, true},
      {"upper-case digest of the same file", Launcher::REGULAR, saved_142, {"1.4.2", upper, 3}, true},
      {"launcher missing", Launcher::MISSING, saved_142, {"1.4.2", sha, 3}, true},
      {"launcher is a directory", Launcher::DIRECTORY, saved_142, {"1.4.2", sha, 3}, true},
      {"dangling link", Launcher::DANGLING_LINK, saved_142, {"1.4.2", sha, 3}, true},
      {"link to a matching file", Launcher::LINK_TO_FILE, saved_142, {"1.4.2", sha, 3}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string launcher = launcher_path(dir.path());
    switch (c.launcher) {
      case Launcher::MISSING:
        break;
      case Launcher::REGULAR:
        ASSERT_OK(write_file(launcher, content));
        break;
      case Launcher::DIRECTORY:
        fs::create_directory(launcher);
        break;
      case Launcher::DANGLING_LINK:
        fs::create_symlink(dir.file("gone"), launcher);
        break;
      case Launcher::LINK_TO_FILE:
        // The link leads to the scratch copy with the same bytes, so following it gives the
        // matching digest.
        fs::create_symlink(scratch.file("content"), launcher);
        break;
    }
    if (c.state) {
      ASSERT_OK(write_file(state_file_path(dir.path()), *c.state));
      // Seeded with the wrong answer, so a lambda that never ran would fail the check.
      bool got = !c.want;
      const int opens =
          count_state_file_opens(dir.path(), [&] { got = launcher_needs_update(dir.path(), c.manifest); });
      EXPECT_EQ(got, c.want);
      // The state file is consulted exactly when the launcher's status is known.
      EXPECT_EQ(opens, c.launcher == Launcher::MISSING || c.launcher == Launcher::DANGLING_LINK ? 0 : 1);
    } else {
      EXPECT_EQ(launcher_needs_update(dir.path(), c.manifest), c.want);
    }
  }
}

}  // namespace
}  // namespace lv::test
