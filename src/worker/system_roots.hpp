#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"

namespace lv {

// Where distributions keep their public root certificates. A libcurl and
// OpenSSL built on one distribution look where that one keeps them, so the
// client asks for the places itself.
struct RootCandidates {
  std::vector<std::string> bundles;  // PEM bundles, in order of preference
  std::vector<std::string> dirs;     // OpenSSL hashed certificate directories
};

// Debian/Ubuntu, Fedora/RHEL (two), openSUSE, Arch and Alpine bundles, then
// the certificate directories.
[[nodiscard]] const RootCandidates& distribution_root_candidates();

// The user's own choice, as OpenSSL's tools read it: SSL_CERT_FILE and
// SSL_CERT_DIR (an empty value counts as unset).
struct TrustEnvironment {
  std::optional<std::string> cert_file;
  std::optional<std::string> cert_dir;
};
[[nodiscard]] TrustEnvironment trust_environment_from_process();

// What libcurl is told to trust: a bundle file, a directory, or (from the
// environment) both. An empty member is not used.
struct SystemRoots {
  std::string file;
  std::string dir;
  bool operator==(const SystemRoots&) const = default;
};

// SSL_CERT_FILE / SSL_CERT_DIR when either is set, as given; otherwise the
// first candidate bundle that is a file, otherwise the first candidate
// directory that is one. None: a failure saying so; there is no fallback to
// an unverified connection.
[[nodiscard]] Result<SystemRoots> find_system_roots(const TrustEnvironment& env,
                                                    const RootCandidates& candidates);

// The failure text when no roots are found.
inline constexpr const char* NO_SYSTEM_ROOTS_MESSAGE =
    "no trusted root certificates found on this system (set SSL_CERT_FILE to a CA bundle)";

}  // namespace lv
