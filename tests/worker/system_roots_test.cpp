// Which root certificates the client trusts when no CA is compiled in: the
// user's SSL_CERT_FILE / SSL_CERT_DIR, else the first distribution bundle
// that exists, else a certificate directory, else a failure (never no
// verification).
#include "worker/system_roots.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/checks.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace lv::test {
namespace {

// Each case builds its own tree of files, folders and links under a fresh TempDir, maps every
// relative name into that folder, and checks what find_system_roots picks from the environment and
// candidate lists.
TEST(SystemRoots, Selection) {
  // Candidate names, relative to a fresh folder standing in for /.
  const std::vector<std::string> bundles = {"debian.crt", "fedora-link.crt", "fedora.pem", "alpine.pem"};
  // With both folders present, ssl-certs is expected over pki-certs because it is listed first,
  // even though the case creates pki-certs first.
  const std::vector<std::string> dirs = {"ssl-certs", "pki-certs"};
  struct Case {
    const char* name;
    std::vector<std::string> files;                          // regular files made
    std::vector<std::string> folders;                        // directories made
    std::vector<std::pair<std::string, std::string>> links;  // name -> target
    TrustEnvironment env;                                    // values relative to the folder, "/" kept as is
    // Both fields empty marks a case where failure is expected. The branch at 282 then checks for
    // NO_SYSTEM_ROOTS_MESSAGE instead of comparing paths.
    SystemRoots expected;                                    // relative; both empty: a failure
  };
  const std::vector<Case> cases = {
      {"Debian bundle first", {"debian.crt", "fedora.pem"}, {"ssl-certs"}, {}, {}, {"debian.crt", ""}},
      {"Fedora: a link to the extracted bundle counts",
       {"fedora.pem"},
       {},
       {{"fedora-link.crt", "fedora.pem"}},
       {},
       {"fedora-link.crt", ""}},
      {"Fedora without the link", {"fedora.pem", "alpine.pem"}, {}, {}, {}, {"fedora.pem", ""}},
      {"Alpine only", {"alpine.pem"}, {"pki-certs"}, {}, {}, {"alpine.pem", ""}},
      {"a directory where a bundle belongs is passed over",
       {"alpine.pem"},
       {"debian.crt"},
       {},
       {},
       {"alpine.pem", ""}},
      {"a dangling link is passed over",
       {"alpine.pem"},
       {},
       {{"debian.crt", "nowhere"}},
       {},
       {"alpine.pem", ""}},
      {"no bundle: the first certificate directory",
       {},
       {"pki-certs", "ssl-certs"},
       {},
       {},
       {"", "ssl-certs"}},
      {"no bundle: the second certificate directory", {}, {"pki-certs"}, {}, {}, {"", "pki-certs"}},
      {"SSL_CERT_FILE wins over every bundle",
       {"debian.crt", "mine.pem"},
       {},
       {},
       {std::string("mine.pem"), std::nullopt},
       {"mine.pem", ""}},
      {"SSL_CERT_DIR alone",
       {"debian.crt"},
       {"my-certs"},
       {},
       {std::nullopt, std::string("my-certs")},
       {"", "my-certs"}},
      {"both variables",
       {"mine.pem"},
       {"my-certs"},
       {},
       {std::string("mine.pem"), std::string("my-certs")},
       {"mine.pem", "my-certs"}},
      {"SSL_CERT_FILE naming nothing is still the user's choice",
       {"debian.crt"},
       {},
       {},
       {std::string("missing.pem"), std::nullopt},
       {"missing.pem", ""}},
      {"empty variables count as unset",
       {"alpine.pem"},
       {},
       {},
       {std::string(), std::string()},
       {"alpine.pem", ""}},
      {"nothing anywhere", {}, {}, {}, {}, {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // An empty name stays empty rather than becoming the folder path plus "/". Empty expected
    // fields then equal the empty fields of a result, and an empty variable reaches
    // find_system_roots still empty.
    const auto at = [&](const std::string& name) { return name.empty() ? name : root.path() + "/" + name; };
    for (const std::string& f : c.files) {
      // Each bundle holds only a PEM header line. The cases test which path is chosen, so the file
      // contents need not be a real certificate.
      ASSERT_OK(write_file(at(f), "-----BEGIN CERTIFICATE-----\n"));
    }
    for (const std::string& d : c.folders) {
      ASSERT_EQ(::mkdir(at(d).c_str(), 0755), 0);
    }
    for (const auto& [name, target] : c.links) {
      // The target is made absolute inside the folder. In the dangling case "nowhere" is never
      // created, so the link points at nothing.
      ASSERT_EQ(::symlink(at(target).c_str(), at(name).c_str()), 0);
    }
    RootCandidates candidates;
    for (const std::string& b : bundles) {
      candidates.bundles.push_back(at(b));
    }
    for (const std::string& d : dirs) {
      candidates.dirs.push_back(at(d));
    }
    TrustEnvironment env;
    // Only variables set in the case are passed on. An empty value stays set but empty, and the
    // "empty variables count as unset" case expects it to be treated as unset.
    if (c.env.cert_file) {
      env.cert_file = at(*c.env.cert_file);
    }
    if (c.env.cert_dir) {
      env.cert_dir = at(*c.env.cert_dir);
    }

    const Result<SystemRoots> got = find_system_roots(env, candidates);
    if (c.expected.file.empty() && c.expected.dir.empty()) {
      // ASSERT inside the loop ends the whole test at the first failing case, and SCOPED_TRACE
      // names that case.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, NO_SYSTEM_ROOTS_MESSAGE);
    } else {
      ASSERT_TRUE(got) << got.error().message;
      // The expected path goes through the same mapping, so "debian.crt" is compared as the folder
      // path plus "/debian.crt".
      EXPECT_EQ(got->file, at(c.expected.file));
      EXPECT_EQ(got->dir, at(c.expected.dir));
    }
  }
}

// The variables are changed in the real process environment. An empty SSL_CERT_DIR is set to show
// that empty reads the same as unset.
TEST(SystemRoots, EnvironmentIsReadFromTheProcess) {
  ASSERT_EQ(::setenv("SSL_CERT_FILE", "/some/bundle.pem", 1), 0);
  ASSERT_EQ(::setenv("SSL_CERT_DIR", "", 1), 0);
  // The variables are removed right after reading and before any EXPECT runs, so other tests in
  // the process never see them.
  const TrustEnvironment env = trust_environment_from_process();
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  EXPECT_EQ(env.cert_file, std::optional<std::string>("/some/bundle.pem"));
  // An empty variable comes back as nullopt, not as an empty string.
  EXPECT_EQ(env.cert_dir, std::nullopt);
}

}  // namespace
}  // namespace lv::test
