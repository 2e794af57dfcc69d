#pragma once

#include <string>

namespace lv::test {

// Certificates made at test time (never committed): a CA the client trusts,
// a server certificate for 127.0.0.1 signed by it, one for another host name
// signed by it, one for 127.0.0.1 signed by a CA nobody trusts, and one for
// 127.0.0.1 signed by the trusted CA that has expired. The CA nobody trusts
// is written out too, for tests that make the system trust it.
struct TestPki {
  std::string ca_file;
  std::string ca_pem;  // the bytes of ca_file, as a build compiles them in
  std::string other_ca_file;
  std::string server_cert, server_key;
  std::string wrong_host_cert, wrong_host_key;
  std::string untrusted_cert, untrusted_key;
  std::string expired_cert, expired_key;
};

// Writes the PEM files into `dir`; aborts the test binary on an OpenSSL
// failure (nothing can be tested without them).
[[nodiscard]] TestPki make_test_pki(const std::string& dir);

}  // namespace lv::test
