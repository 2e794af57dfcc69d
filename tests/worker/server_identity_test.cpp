// The start line's account of whom the build trusts: the server, the CA by
// the fingerprint openssl prints for it (or the system roots), and the
// signing keys by the ids minisign prints.
#include "worker/server_identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/shared_environment.hpp"
#include "support/test_pki.hpp"

namespace lv::test {
namespace {

// What `openssl x509 -fingerprint -sha256` prints for the file, as lower-case
// hex without colons.
std::string openssl_fingerprint(const std::string& cert_file) {
  const auto run =
      run_process(command({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert_file}));
  if (!run || !run->exited(0)) {
    return "<openssl failed>";
  }
  std::string hex;
  for (const char c : run->out.substr(run->out.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return hex;
}

TEST(ServerIdentity, NamesTheServerItsRootsAndItsKeys) {
  MinisignPublicKey one;
  one.key_id = {0xde, 0x7f, 0x5e, 0x07, 0x80, 0xcb, 0xf1, 0x6e};
  MinisignPublicKey two;
  two.key_id = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const std::vector<MinisignPublicKey> keys = {one, two};
  const std::string url = "https://builds.lumenvale.example";

  EXPECT_EQ(server_identity_text(ServerConfig{url, ""}, {}),
            "server " + url + ", system roots, signing keys none");
  EXPECT_EQ(server_identity_text(ServerConfig{url, shared_pki().ca_pem}, keys),
            "server " + url + ", CA sha256 " + openssl_fingerprint(shared_pki().ca_file) + ", signing keys " +
                format_key_id(one.key_id) + ", " + format_key_id(two.key_id));
  EXPECT_EQ(server_identity_text(ServerConfig{url, "not a certificate"}, {}),
            "server " + url + ", CA unreadable (the CA bundle holds no certificate), signing keys none");
}

}  // namespace
}  // namespace lv::test
