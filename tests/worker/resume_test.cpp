// Downloads that go on where an earlier one stopped: what is asked for
// (Range, If-Range), what each answer does to the partial file (206 goes on,
// 200 and 416 and a part that does not fit start over), a partial file of
// another release, and a connection that breaks mid-body within one attempt.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "install/install_paths.hpp"
#include "install/resume_record.hpp"
#include "support/update_run_fixture.hpp"
#include "worker/download.hpp"
#include "worker/http_client.hpp"

namespace lv::test {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t BODY_SIZE = 300 * 1024;
constexpr std::size_t HELD = 100 * 1024;  // bytes an earlier attempt left
const std::string V1 = "\"etag-1\"";
const std::string V2 = "\"etag-2\"";

// One answer of the server's plan, taken in request order.
struct Answer {
  int status = 200;
  std::string etag = V1;
  std::uint64_t from = 0;                        // first byte of the body sent
  std::optional<std::string> content_range;      // sent as is when set
  std::size_t cut_after = std::string::npos;     // body bytes before the connection drops
  bool stall = false;                            // no body byte ever comes
  std::size_t length = std::string::npos;        // body bytes sent, then a clean end
  std::size_t silent_after = std::string::npos;  // body bytes before the line goes silent
};

Answer whole(std::string etag = V1, std::size_t cut_after = std::string::npos) {
  Answer a;
  a.etag = std::move(etag);
  a.cut_after = cut_after;
  return a;
}

Answer part(std::uint64_t from, std::optional<std::string> content_range,
            std::size_t cut_after = std::string::npos) {
  Answer a;
  a.status = 206;
  a.from = from;
  a.content_range = std::move(content_range);
  a.cut_after = cut_after;
  return a;
}

// A part of `length` bytes from `from` that ends cleanly, its Content-Range
// saying so: a CDN that caps open-ended ranges.
Answer short_part(std::uint64_t from, std::size_t length, std::uint64_t size) {
  Answer a = part(from, "bytes " + std::to_string(from) + "-" + std::to_string(from + length - 1) + "/" +
                            std::to_string(size));
  a.length = length;
  return a;
}

Answer refused(int status) {
  Answer a;
  a.status = status;
  return a;
}

// "bytes FROM-LAST/SIZE" for the rest of a body of `size` bytes from `from`.
std::string rest_range(std::uint64_t from, std::uint64_t size) {
  return "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
}

class Resume : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // A new install directory and a new server with an empty plan: each case
  // of a table starts here.
  void start() {
    server_.reset();
    plan_.clear();
    next_ = 0;
    install_dir_ = home_.path() + "/lumenvale-" + std::to_string(++runs_);
    ASSERT_EQ(::mkdir(install_dir_.c_str(), 0700), 0);
    body_ = padded_launcher("2.0", BODY_SIZE);
    body_.resize(BODY_SIZE);
    // Every byte differs from its neighbours' positions, so a splice at the
    // wrong offset cannot hash right.
    for (std::size_t i = 64; i < body_.size(); ++i) {
      body_[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    manifest_ = LauncherManifest{"2.0", sha256_hex(body_), body_.size()};
    server_ = std::make_unique<TestHttpsServer>(shared_pki().server_cert, shared_pki().server_key);
    server_->routes().Get(std::string(DIGEST_DIR_PATH) + "[0-9a-f]{64}",
                          [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    server_->start();
  }

  // An earlier attempt's leftovers: the first `held` bytes of `bytes` and a
  // record of `sha256` with validator V1.
  void leave_partial(std::string_view bytes, std::size_t held, const std::string& sha256) {
    ASSERT_OK(write_file(launcher_tmp_path(install_dir_), bytes.substr(0, held), 0600));
    ASSERT_TRUE(save_resume_record(install_dir_, ResumeRecord{sha256, manifest_.size, V1}));
  }

  struct Run {
    Result<void> result;
    DownloadReport report;
    std::vector<std::uint64_t> progress;  // bytes held at each Downloading write
  };

  Run download() {
    Run run;
    HttpClient client(ServerConfig{server_->base_url(), shared_pki().ca_pem}, limits_);
    const StatusHandle status = make_status_handle();
    const RepaintHandle repaint([&] {
      const UpdateStatus now = snapshot(status);
      if (const auto* d = std::get_if<Downloading>(&now); d != nullptr) {
        run.progress.push_back(d->downloaded);
      }
    });
    run.result = download_and_install(client, server_->base_url(), install_dir_, manifest_, status, repaint,
                                      &run.report);
    return run;
  }

  // The Range and If-Range of each request, "" where absent.
  std::vector<std::pair<std::string, std::string>> asked() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const SeenRequest& r : server_->requests()) {
      const auto field = [&](const char* name) {
        const auto it = r.headers.find(name);
        return it == r.headers.end() ? std::string() : it->second;
      };
      out.emplace_back(field("Range"), field("If-Range"));
    }
    return out;
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    Answer a;
    {
      const std::lock_guard lock(mutex_);
      if (next_ < plan_.size()) {
        a = plan_[next_++];
      }
    }
    // The plan says exactly what is sent: the server's own handling of the
    // Range field is kept out of it.
    const_cast<httplib::Request&>(req).ranges.clear();
    res.status = a.status;
    res.set_header("ETag", a.etag);
    if (a.status >= 400) {
      res.set_content("no", "text/plain");
      return;
    }
    if (a.content_range) {
      res.set_header("Content-Range", *a.content_range);
    }
    const std::size_t length = std::min(body_.size() - a.from, a.length);
    if (length == 0) {
      res.set_content("", "application/octet-stream");
      return;
    }
    res.set_content_provider(length, "application/octet-stream",
                             [this, a, length](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (a.stall || offset >= a.silent_after) {
                                 server_->wait_until_released();
                                 return false;
                               }
                               if (offset >= a.cut_after) {
                                 return false;  // the connection drops here
                               }
                               const std::size_t end =
                                   std::min({offset + 16 * 1024, length, a.cut_after, a.silent_after});
                               sink.write(body_.data() + a.from + offset, end - offset);
                               return true;
                             });
  }

  TempDir home_;
  std::string install_dir_;
  std::string body_;
  LauncherManifest manifest_;
  HttpLimits limits_;
  std::mutex mutex_;
  std::vector<Answer> plan_;  // guarded by mutex_ while the server runs
  std::size_t next_ = 0;      // guarded by mutex_
  int runs_ = 0;
  std::unique_ptr<TestHttpsServer> server_;
};

TEST_F(Resume, AnEarlierAttemptsPartialFileIsResumedOnlyWhereItFits) {
  const std::string ranged = "bytes=" + std::to_string(HELD) + "-";
  const std::pair<std::string, std::string> plain{"", ""};
  struct Case {
    const char* name;
    bool same_release;  // the record names this manifest's digest
    bool corrupt_held;  // the held bytes are not the launcher's
    std::vector<Answer> plan;
    std::vector<std::pair<std::string, std::string>> asked;
    std::uint64_t fetched;
  };
  const std::vector<Case> cases = {
      {"206 goes on after the held bytes",
       true,
       false,
       {part(HELD, rest_range(HELD, BODY_SIZE))},
       {{ranged, V1}},
       BODY_SIZE - HELD},
      {"200 (the file changed, new ETag) starts over", true, false, {whole(V2)}, {{ranged, V1}}, BODY_SIZE},
      {"416 asks again for the whole file",
       true,
       false,
       {refused(416), whole()},
       {{ranged, V1}, plain},
       BODY_SIZE},
      {"403 to a ranged request (a proxy refusing Range) asks again for the whole file",
       true,
       false,
       {refused(403), whole()},
       {{ranged, V1}, plain},
       BODY_SIZE},
      {"400 to a ranged request asks again for the whole file",
       true,
       false,
       {refused(400), whole()},
       {{ranged, V1}, plain},
       BODY_SIZE},
      {"501 to a ranged request asks again for the whole file",
       true,
       false,
       {refused(501), whole()},
       {{ranged, V1}, plain},
       BODY_SIZE},
      {"a short 206 is followed by a request for the rest",
       true,
       false,
       {short_part(HELD, 60'000, BODY_SIZE), part(HELD + 60'000, rest_range(HELD + 60'000, BODY_SIZE))},
       {{ranged, V1}, {"bytes=" + std::to_string(HELD + 60'000) + "-", V1}},
       BODY_SIZE - HELD},
      {"a 206 from another offset starts over",
       true,
       false,
       {part(HELD - 1, rest_range(HELD - 1, BODY_SIZE)), whole()},
       {{ranged, V1}, plain},
       BODY_SIZE},
      {"a 206 of a file of another length starts over",
       true,
       false,
       {part(HELD, "bytes " + std::to_string(HELD) + "-" + std::to_string(BODY_SIZE - 1) + "/" +
                       std::to_string(BODY_SIZE + 1)),
        whole()},
       {{ranged, V1}, plain},
       BODY_SIZE},
      {"a 206 without Content-Range starts over",
       true,
       false,
       {part(HELD, std::nullopt), whole()},
       {{ranged, V1}, plain},
       BODY_SIZE},
      {"a partial file of another release is removed, not resumed",
       false,
       false,
       {whole()},
       {plain},
       BODY_SIZE},
      {"held bytes that do not hash right: the whole file once more",
       true,
       true,
       {part(HELD, rest_range(HELD, BODY_SIZE)), whole()},
       {{ranged, V1}, plain},
       BODY_SIZE * 2 - HELD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    if (HasFatalFailure()) return;
    std::string held = body_;
    if (c.corrupt_held) {
      held[HELD / 2] = static_cast<char>(held[HELD / 2] ^ 1);
    }
    leave_partial(held, HELD, c.same_release ? manifest_.sha256 : sha256_hex("another release"));
    plan_ = c.plan;

    const Run run = download();

    ASSERT_TRUE(run.result) << run.result.error().message;
    EXPECT_EQ(read_file(launcher_path(install_dir_)), body_);
    EXPECT_EQ(asked(), c.asked);
    EXPECT_EQ(run.report.bytes_fetched, c.fetched);
    EXPECT_EQ(run.report.taken_over, c.same_release ? HELD : 0U);
    // Nothing of the download is left: no partial file, no record.
    EXPECT_FALSE(path_exists(launcher_tmp_path(install_dir_)));
    EXPECT_FALSE(path_exists(launcher_resume_path(install_dir_)));
    // A resumed download's progress starts where the held bytes end.
    ASSERT_FALSE(run.progress.empty());
    if (c.same_release && c.plan.front().status == 206 && c.asked.size() == 1) {
      EXPECT_GT(run.progress.front(), HELD);
    }
    EXPECT_EQ(run.progress.back(), BODY_SIZE);
  }
}

TEST_F(Resume, ABrokenConnectionIsResumedWithinTheAttempt) {
  // Three breaks, each after bytes came; the progress never steps back.
  plan_ = {whole(V1, 50'000), part(50'000, rest_range(50'000, BODY_SIZE), 70'000),
           part(120'000, rest_range(120'000, BODY_SIZE), 1'000),
           part(121'000, rest_range(121'000, BODY_SIZE))};
  const Run run = download();
  ASSERT_TRUE(run.result) << run.result.error().message << " requests " << run.report.requests << " fetched "
                          << run.report.bytes_fetched << " resumes " << run.report.resumes
                          << ::testing::PrintToString(asked());
  EXPECT_EQ(read_file(launcher_path(install_dir_)), body_);
  EXPECT_EQ(run.report.resumes, 3);
  EXPECT_EQ(run.report.requests, 4);
  // Every byte came once: the resumed tries asked only for the rest.
  EXPECT_EQ(run.report.bytes_fetched, BODY_SIZE);
  EXPECT_EQ(asked(), (std::vector<std::pair<std::string, std::string>>{
                         {"", ""}, {"bytes=50000-", V1}, {"bytes=120000-", V1}, {"bytes=121000-", V1}}));
  EXPECT_TRUE(std::ranges::is_sorted(run.progress));
  EXPECT_EQ(run.progress.back(), BODY_SIZE);
}

TEST_F(Resume, ATryThatBringsNothingEndsTheAttemptAndTheNextOneGoesOn) {
  plan_ = {whole(V1, 50'000), part(50'000, rest_range(50'000, BODY_SIZE), 0)};
  const Run first = download();
  ASSERT_FALSE(first.result) << " requests " << first.report.requests << " fetched "
                             << first.report.bytes_fetched << ::testing::PrintToString(asked());
  EXPECT_EQ(first.result.error().message, "error decoding response body");
  EXPECT_EQ(first.report.requests, 2);
  EXPECT_EQ(first.report.resumes, 1);
  // The partial file and its record stay, and nothing is installed.
  EXPECT_EQ(read_file(launcher_tmp_path(install_dir_)), body_.substr(0, 50'000));
  EXPECT_EQ(load_resume_record(install_dir_), (ResumeRecord{manifest_.sha256, BODY_SIZE, V1}));
  EXPECT_FALSE(path_exists(launcher_path(install_dir_)));

  // The next attempt (Retry, or the next start) asks only for the rest.
  {
    const std::lock_guard lock(mutex_);
    plan_.push_back(part(50'000, rest_range(50'000, BODY_SIZE)));
  }
  const Run second = download();
  ASSERT_TRUE(second.result) << second.result.error().message;
  EXPECT_EQ(read_file(launcher_path(install_dir_)), body_);
  EXPECT_EQ(second.report.taken_over, 50'000U);
  EXPECT_EQ(second.report.bytes_fetched, BODY_SIZE - 50'000);
}

TEST_F(Resume, ATimeLimitIsNotResumed) {
  // The trickle floor still ends a download: a body that stalls is given up
  // after the stall time, not asked for again.
  limits_.stalled = std::chrono::seconds(1);
  Answer stalls = whole();
  stalls.stall = true;
  plan_ = {stalls};
  const Run run = download();
  server_->release();
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.report.requests, 1);
  EXPECT_EQ(run.report.resumes, 0);
}

TEST_F(Resume, AnErrorToARangedRequestNeverLocksThePlayerOut) {
  // The whole file fails too: the partial file and its record are gone all
  // the same, so the next attempt asks for the whole file, not the part the
  // proxy refuses.
  leave_partial(body_, HELD, manifest_.sha256);
  plan_ = {refused(403), refused(503)};
  const Run first = download();
  ASSERT_FALSE(first.result);
  EXPECT_EQ(first.report.requests, 2);
  EXPECT_FALSE(path_exists(launcher_tmp_path(install_dir_)));
  EXPECT_FALSE(path_exists(launcher_resume_path(install_dir_)));

  {
    const std::lock_guard lock(mutex_);
    plan_.push_back(whole());
  }
  const Run second = download();
  ASSERT_TRUE(second.result) << second.result.error().message;
  EXPECT_EQ(read_file(launcher_path(install_dir_)), body_);
  EXPECT_EQ(asked().back(), (std::pair<std::string, std::string>{"", ""}));
}

TEST_F(Resume, AWholeBodyToEveryRangedRequestIsRestartedOnceAndTheAttemptCapped) {
  // Every request, ranged or not, gets 200 and the whole body, cut one byte
  // short: the first break is resumed, the first 200 to a ranged request
  // restarts the file, the second ends the attempt.
  plan_.assign(100, whole(V1, BODY_SIZE - 1));
  const Run run = download();
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().kind, FailureKind::RANGE_MISMATCH);
  EXPECT_EQ(run.report.requests, 3);
  EXPECT_LE(run.report.bytes_fetched, 2 * BODY_SIZE + FETCH_MARGIN);
  // Nothing is kept to be resumed against a server that never resumes.
  EXPECT_FALSE(path_exists(launcher_resume_path(install_dir_)));
  EXPECT_FALSE(path_exists(launcher_path(install_dir_)));
}

TEST_F(Resume, AConnectionGoneSilentIsResumedAtOnce) {
  // Packets stop with no reset: after `silent` with no byte the rest is
  // asked for, long before the trickle floor's minute.
  limits_.silent = milliseconds(300);
  Answer goes_silent = whole();
  goes_silent.silent_after = 50'000;
  plan_ = {goes_silent, part(50'000, rest_range(50'000, BODY_SIZE))};
  const Run run = download();
  server_->release();
  ASSERT_TRUE(run.result) << run.result.error().message;
  EXPECT_EQ(read_file(launcher_path(install_dir_)), body_);
  EXPECT_EQ(run.report.requests, 2);
  EXPECT_EQ(run.report.resumes, 1);
  EXPECT_EQ(run.report.bytes_fetched, BODY_SIZE);
  // The floor still judges a line that is slow but moving.
  EXPECT_EQ(HttpLimits{}.stalled, std::chrono::seconds(60));
  EXPECT_LT(HttpLimits{}.silent, std::chrono::duration_cast<milliseconds>(HttpLimits{}.stalled));
}

TEST_F(Resume, AShortBodyIsLoggedAsSuchWithItsSource) {
  // A server that ends the body early but cleanly, then answers the request
  // for the rest with an empty whole file: the digest check fails, and the
  // log says the body was short, and which URL served it, before the fixed
  // name is asked (this server has none).
  Answer cut_short = whole();
  cut_short.length = 1000;
  Answer empty = whole();
  empty.length = 0;
  plan_ = {cut_short, empty};
  const Run run = download();
  ASSERT_FALSE(run.result);
  const std::string log = read_file(event_log_path(install_dir_)).value_or("");
  EXPECT_NE(log.find("] download: short body from " + server_->base_url() + std::string(DIGEST_DIR_PATH) +
                     manifest_.sha256 + " (0 of " + std::to_string(BODY_SIZE) + " bytes, validator " + V1 +
                     "); asking the fixed name\n"),
            std::string::npos)
      << log;
}

TEST_F(Resume, AnUpperCaseDigestFailsWithoutADownload) {
  std::string upper = manifest_.sha256;
  std::ranges::transform(upper, upper.begin(),
                         [](char c) { return c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c; });
  manifest_.sha256 = upper;
  plan_ = {whole()};
  const Run run = download();
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message, "Hash mismatch: expected " + upper + ", got " + sha256_hex(body_));
  EXPECT_EQ(run.report.requests, 0);
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace lv::test
