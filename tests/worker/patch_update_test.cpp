// Updates through a patch from the installed launcher: the patch used when
// it is good, the whole launcher when the server has none or it is bad
// (with a log line naming the patch and why), a broken patch transfer
// resumed, and the patch chosen by the launcher actually installed.
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "formats/launcher_patch.hpp"
#include "install/install_paths.hpp"
#include "install/resume_record.hpp"
#include "patch_writer.hpp"
#include "support/update_run_fixture.hpp"

namespace lv::test {
namespace {

constexpr std::string_view M = MANIFEST_PATH;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xff);
  return bytes;
}

// Release `n` of a 256 KiB launcher: the same bytes with n's own 2 KiB
// inserted part-way, after a script head that ends the launcher when it
// is started.
std::string release(int n) {
  std::string bytes = "#!/bin/sh\nexit 0\n" + random_bytes(std::size_t{256} << 10, 42);
  bytes.insert(bytes.size() * static_cast<std::size_t>(n) / 8, random_bytes(2048, static_cast<unsigned>(n)));
  return bytes;
}

std::string make_patch(const std::string& from, const std::string& to) {
  std::string patch;
  auto made = write_launcher_patch(from, to, 3, to.size(), [&](std::string_view bytes) {
    patch += bytes;
    return Result<void>{};
  });
  EXPECT_TRUE(made.has_value());
  return patch;
}

// A zstd frame header asking for a window of 2^`log` bytes, one raw block.
std::string frame_with_window(int log) {
  std::string frame = "\x28\xb5\x2f\xfd";
  frame += '\0';
  frame += static_cast<char>((log - 10) << 3);
  frame += std::string{'\x19', '\0', '\0', 'a', 'b', 'c'};  // last raw block of 3 bytes
  return frame;
}

// Release 1 installed, release 2 offered (at its digest-named URL too).
void offer_release_2(UpdateRun& f) {
  f.prepare();
  f.install(release(1), "1.0");
  f.body = release(2);
  f.manifest = LauncherManifest{"2.0", sha256_hex(f.body), f.body.size()};
}

// The same, with release 2 grown by 64 KiB of new bytes, so its patch is
// large enough to break off part-way; returns the patch (not yet served).
std::string offer_release_2_with_a_long_patch(UpdateRun& f) {
  offer_release_2(f);
  f.body = release(2) + random_bytes(64 << 10, 5);
  f.manifest = LauncherManifest{"2.0", sha256_hex(f.body), f.body.size()};
  std::string patch = make_patch(release(1), f.body);
  EXPECT_GT(patch.size(), 40U << 10);
  return patch;
}

std::string log_text(const UpdateRun& f) {
  return read_file(event_log_path(f.install_dir)).value_or("");
}

void expect_release_2_installed(const UpdateRun& f, const Outcome& out) {
  EXPECT_EQ(out.final_status, UpdateStatus(Launching{}));
  EXPECT_TRUE(read_file(f.launcher()).value_or("") == f.body);
  EXPECT_EQ(read_file(f.state()), state_bytes("2.0"));
  EXPECT_FALSE(path_exists(f.tmp()));
}

TEST(PatchUpdate, AGoodPatchIsAllThatIsFetched) {
  UpdateRun f;
  offer_release_2(f);
  const std::string patch = make_patch(release(1), release(2));
  ASSERT_LT(patch.size(), f.body.size() / 10);
  f.start_server();
  f.patches[f.patch_path()] = patch;

  const Outcome out = f.run();

  expect_release_2_installed(f, out);
  EXPECT_EQ(f.server->paths(), (std::vector<std::string>{std::string(M), f.patch_path()}));
  EXPECT_EQ(log_text(f).find("patch:"), std::string::npos) << log_text(f);
  // The download line names what was fetched: the patch, its validator and
  // its bytes, not the launcher's.
  const std::string size = std::to_string(patch.size());
  EXPECT_NE(
      log_text(f).find("] download: from " + f.base_url() + f.patch_path() + " (validator \"patch-" + size +
                       "\"), " + size + " bytes fetched + 0 taken over from an earlier attempt, in "),
      std::string::npos)
      << log_text(f);
  // The bar counts the launcher's bytes and ends full.
  std::uint64_t last = 0;
  for (const UpdateStatus& s : out.writes) {
    if (const auto* d = std::get_if<Downloading>(&s)) {
      EXPECT_GE(d->downloaded, last);
      EXPECT_EQ(d->total, f.body.size());
      last = d->downloaded;
    }
  }
  EXPECT_EQ(last, f.body.size());
}

// Each bad patch ends with the right launcher through the full download,
// and a log line naming the patch and the cause; the player sees no error.
TEST(PatchUpdate, ABadPatchFallsBackToTheWholeLauncher) {
  const std::string good = make_patch(release(1), release(2));
  std::string flipped = good;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x20);
  struct Case {
    const char* name;
    std::string patch;
    const char* cause;
  };
  const Case cases[] = {
      {"cut", good.substr(0, good.size() / 2), "cut short"},
      {"one byte flipped", flipped, "patch"},
      {"for another base", make_patch(release(3), release(2)), "patch"},
      {"decodes past size", make_patch(release(1), release(2) + random_bytes(5000, 9)),
       "past the launcher's size"},
      {"window too large", frame_with_window(patch_window_log(release(1).size(), release(2).size()) + 1),
       "window"},
      {"empty", "", "empty"},
      {"longer than the launcher", std::string(release(2).size() + 1, 'x'), "the server announced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun f;
    offer_release_2(f);
    f.start_server();
    f.patches[f.patch_path()] = c.patch;

    const Outcome out = f.run();

    expect_release_2_installed(f, out);
    EXPECT_EQ(f.server->paths(), (std::vector<std::string>{std::string(M), f.patch_path(), f.digest_path()}));
    const std::string log = log_text(f);
    EXPECT_NE(log.find("patch: " + f.base_url() + f.patch_path() + " failed"), std::string::npos) << log;
    EXPECT_NE(log.find(c.cause), std::string::npos) << log;
  }
}

TEST(PatchUpdate, NoPatchServedMeansTheWholeLauncherQuietly) {
  for (const int status : {404, 403, 410}) {
    SCOPED_TRACE(status);
    UpdateRun f;
    offer_release_2(f);
    f.patch_status = status;
    f.start_server();

    const Outcome out = f.run();

    expect_release_2_installed(f, out);
    EXPECT_EQ(f.server->paths(), (std::vector<std::string>{std::string(M), f.patch_path(), f.digest_path()}));
    EXPECT_EQ(log_text(f).find("patch:"), std::string::npos) << log_text(f);
  }
}

// A player two releases behind uses the patch from its own base; one whose
// launcher was edited asks for a patch from what it has, which the server
// does not have, and takes the whole launcher.
TEST(PatchUpdate, ThePatchFromTheInstalledLauncherIsAskedFor) {
  struct Case {
    const char* name;
    std::string installed;
    bool patched;
  };
  std::string edited = release(1);
  edited[1000] = static_cast<char>(edited[1000] ^ 1);
  const Case cases[] = {
      {"two releases behind", release(0), true},
      {"one release behind", release(1), true},
      {"edited launcher", edited, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun f;
    offer_release_2(f);
    f.install(c.installed, "1.0");
    f.start_server();
    const std::string to = f.manifest.sha256;
    for (const int from : {0, 1}) {
      f.patches[std::string(PATCH_DIR_PATH) + sha256_hex(release(from)) + "/" + to + ".zst"] =
          make_patch(release(from), release(2));
    }

    const Outcome out = f.run();

    expect_release_2_installed(f, out);
    EXPECT_EQ(f.patch_path(), std::string(PATCH_DIR_PATH) + sha256_hex(c.installed) + "/" + to + ".zst");
    std::vector<std::string> expected{std::string(M), f.patch_path()};
    if (!c.patched) expected.push_back(f.digest_path());
    EXPECT_EQ(f.server->paths(), expected);
  }
}

// A connection that breaks mid-patch is asked again for the rest of the
// patch, which the decoding goes on with.
TEST(PatchUpdate, ABrokenPatchTransferIsResumed) {
  UpdateRun f;
  const std::string patch = offer_release_2_with_a_long_patch(f);
  f.patch_cut_after = patch.size() / 2;
  f.patch_cuts = 1;
  f.start_server();
  f.patches[f.patch_path()] = patch;

  const Outcome out = f.run();

  expect_release_2_installed(f, out);
  EXPECT_EQ(f.server->paths(), (std::vector<std::string>{std::string(M), f.patch_path(), f.patch_path()}));
}

// The Range and If-Range of each patch request the server saw, "" where
// absent.
std::vector<std::pair<std::string, std::string>> patch_requests(const UpdateRun& f) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const SeenRequest& r : f.server->requests()) {
    if (r.path.starts_with(PATCH_DIR_PATH)) {
      const auto field = [&r](const char* name) {
        const auto it = r.headers.find(name);
        return it == r.headers.end() ? std::string() : it->second;
      };
      out.emplace_back(field("Range"), field("If-Range"));
    }
  }
  return out;
}

// A patch whose line broke for good in one attempt (the try for the rest
// brings nothing) leaves its bytes and their record; the whole launcher
// that follows fails too here, so the attempt ends. The next attempt takes
// the bytes up as the record allows.
struct BrokenPatchAttempt {
  UpdateRun f;
  std::string patch;
  std::size_t cut = 0;
  PatchResumeRecord record;

  void run_first_attempt() {
    patch = offer_release_2_with_a_long_patch(f);
    cut = patch.size() / 2;
    f.patch_cut_after = cut;
    f.patch_cuts = 2;
    f.digest_status = 503;
    f.launcher_status = 503;
    f.start_server();
    f.patches[f.patch_path()] = patch;

    const Outcome first = f.run();

    ASSERT_TRUE(std::holds_alternative<Failed>(first.final_status));
    EXPECT_EQ(read_file(f.launcher()).value_or(""), release(1));
    EXPECT_TRUE(read_file(launcher_patch_path(f.install_dir)).value_or("") == patch.substr(0, cut));
    record = PatchResumeRecord{
        sha256_hex(release(1)),
        ResumeRecord{f.manifest.sha256, f.manifest.size, "\"patch-" + std::to_string(patch.size()) + "\""}};
    EXPECT_EQ(load_patch_resume_record(f.install_dir), record);
    EXPECT_NE(log_text(f).find("(" + std::to_string(cut) + " bytes of it kept for the next attempt)"),
              std::string::npos)
        << log_text(f);
    // The line is back.
    f.patch_cuts = 0;
    f.digest_status = 200;
    f.launcher_status = 200;
  }
};

TEST(PatchUpdate, AKeptPatchIsResumedByTheNextAttempt) {
  struct Case {
    const char* name;
    std::function<void(BrokenPatchAttempt&)> change;
    bool resumed;  // the next attempt asks for the rest (else for the whole patch, or nothing)
    bool patch_asked = true;
  };
  const Case cases[] = {
      {"the same patch", [](BrokenPatchAttempt&) {}, true},
      // If-Range then gets the whole file, 200.
      {"the patch changed on the server (a new ETag)",
       [](BrokenPatchAttempt& t) { t.f.patch_etag = "\"rewritten\""; }, true},
      {"a record for another release",
       [](BrokenPatchAttempt& t) {
         PatchResumeRecord other = t.record;
         other.target.sha256 = std::string(64, 'e');
         ASSERT_TRUE(save_patch_resume_record(t.f.install_dir, other).has_value());
       },
       false},
      {"a record for another base",
       [](BrokenPatchAttempt& t) {
         PatchResumeRecord other = t.record;
         other.from_sha256 = sha256_hex(release(0));
         ASSERT_TRUE(save_patch_resume_record(t.f.install_dir, other).has_value());
       },
       false},
      {"kept bytes that are no patch",
       [](BrokenPatchAttempt& t) {
         ASSERT_OK(write_file(launcher_patch_path(t.f.install_dir),
                              std::string(4, '\0') + t.patch.substr(4, t.cut - 4)));
       },
       false},
      {"the whole patch kept",
       [](BrokenPatchAttempt& t) { ASSERT_OK(write_file(launcher_patch_path(t.f.install_dir), t.patch)); },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokenPatchAttempt t;
    t.run_first_attempt();
    if (HasFatalFailure()) return;
    c.change(t);
    if (HasFatalFailure()) return;
    const std::size_t asked_before = patch_requests(t.f).size();

    const Outcome out = t.f.run();

    expect_release_2_installed(t.f, out);
    const auto asked = patch_requests(t.f);
    ASSERT_EQ(asked.size(), asked_before + (c.patch_asked ? 1U : 0U));
    if (c.patch_asked) {
      const std::pair<std::string, std::string> rest{"bytes=" + std::to_string(t.cut) + "-",
                                                     t.record.target.validator};
      using Fields = std::pair<std::string, std::string>;
      EXPECT_EQ(asked.back(), c.resumed ? rest : Fields{});
    }
    // No whole launcher: the digest-named one was asked for only by the
    // first attempt.
    const std::vector<std::string> paths = t.f.server->paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), t.f.digest_path()), 1);
    EXPECT_FALSE(path_exists(launcher_patch_path(t.f.install_dir)));
    EXPECT_FALSE(path_exists(launcher_patch_resume_path(t.f.install_dir)));
  }
}

// The same break, with the whole launcher served: the attempt installs it,
// and the kept patch bytes go with the launcher they were for.
TEST(PatchUpdate, KeptPatchBytesGoOnceALauncherIsInstalled) {
  UpdateRun f;
  const std::string patch = offer_release_2_with_a_long_patch(f);
  f.patch_cut_after = patch.size() / 2;
  f.patch_cuts = 2;
  f.start_server();
  f.patches[f.patch_path()] = patch;

  const Outcome out = f.run();

  expect_release_2_installed(f, out);
  EXPECT_FALSE(path_exists(launcher_patch_path(f.install_dir)));
  EXPECT_FALSE(path_exists(launcher_patch_resume_path(f.install_dir)));
  EXPECT_NE(log_text(f).find("kept for the next attempt"), std::string::npos) << log_text(f);
}

}  // namespace
}  // namespace lv::test
