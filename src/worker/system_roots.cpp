#include "worker/system_roots.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace lv {

namespace {

// Following links: Fedora's ca-bundle.crt is a link to the extracted bundle.
bool is_kind(const std::string& path, mode_t kind) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace

const RootCandidates& distribution_root_candidates() {
  static const RootCandidates candidates{
      {
          "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu
          "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
          "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL
          "/etc/ssl/ca-bundle.pem",                             // openSUSE
          "/var/lib/ca-certificates/ca-bundle.pem",             // openSUSE (what the above links to)
          "/etc/ca-certificates/extracted/tls-ca-bundle.pem",   // Arch
          "/etc/ssl/cert.pem",                                  // Alpine
      },
      {
          "/etc/ssl/certs",
          "/etc/pki/tls/certs",
      },
  };
  return candidates;
}

TrustEnvironment trust_environment_from_process() {
  return TrustEnvironment{non_empty_env("SSL_CERT_FILE"), non_empty_env("SSL_CERT_DIR")};
}

Result<SystemRoots> find_system_roots(const TrustEnvironment& env, const RootCandidates& candidates) {
  const auto set = [](const std::optional<std::string>& v) { return v.has_value() && !v->empty(); };
  if (set(env.cert_file) || set(env.cert_dir)) {
    // The user's word is final, even where it names nothing usable: the
    // connection then fails verification rather than trust something else.
    return SystemRoots{env.cert_file.value_or(""), env.cert_dir.value_or("")};
  }
  for (const std::string& bundle : candidates.bundles) {
    if (is_kind(bundle, S_IFREG)) {
      return SystemRoots{bundle, ""};
    }
  }
  for (const std::string& dir : candidates.dirs) {
    if (is_kind(dir, S_IFDIR)) {
      return SystemRoots{"", dir};
    }
  }
  return std::unexpected(fail(NO_SYSTEM_ROOTS_MESSAGE));
}

}  // namespace lv
