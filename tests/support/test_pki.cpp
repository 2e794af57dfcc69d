#include "support/test_pki.hpp"

#include "support/files.hpp"
#include "support/setup_check.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace lv::test {

namespace {

// Failures print "test PKI: WHAT failed" and abort.
void check(bool ok, const char* what) {
  check_or_abort(ok, "test PKI", what);
}

void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

// `issuer` null makes a self-signed CA; otherwise a server certificate with
// the subject alternative name `san`.
// Valid from an hour ago for a week, unless `expired` (then it ended a day ago).
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, const char* san,
                long serial, bool expired = false) {
  X509* cert = X509_new();
  check(cert != nullptr, "X509_new");
  // Version numbers are zero-based, so 2 makes an X.509 v3 certificate, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Expired: valid from 30 days ago to a day ago; otherwise from an hour ago to a week ahead, so
  // it is valid from the moment it is made.
  X509_gmtime_adj(X509_getm_notBefore(cert), expired ? -30L * 24 * 3600 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), expired ? -24L * 3600 : 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed CA names itself as issuer.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // With the CA as issuer in the context, the "keyid" authority key identifier is taken from the
  // CA's subject key identifier.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  if (issuer == nullptr) {
    add_ext(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert, &ctx, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert, &ctx, NID_basic_constraints, "CA:FALSE");
    add_ext(cert, &ctx, NID_ext_key_usage, "serverAuth");
    add_ext(cert, &ctx, NID_subject_alt_name, san);
    add_ext(cert, &ctx, NID_authority_key_identifier, "keyid");
  }
  // Signed by the issuer's key, or by the certificate's own key when self-signed.
  check(X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

void write_cert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "fopen");
  check(PEM_write_X509(f, cert) == 1, "PEM_write_X509");
  std::fclose(f);
}

void write_key(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "fopen");
  // The key is written without a cipher or passphrase, so a server can load it directly.
  check(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM_write_PrivateKey");
  std::fclose(f);
}

}  // namespace

TestPki make_test_pki(const std::string& dir) {
  TestPki pki;
  pki.ca_file = dir + "/ca.pem";
  pki.other_ca_file = dir + "/other-ca.pem";
  pki.server_cert = dir + "/server.pem";
  pki.server_key = dir + "/server.key";
  pki.wrong_host_cert = dir + "/wrong-host.pem";
  pki.wrong_host_key = dir + "/wrong-host.key";
  pki.untrusted_cert = dir + "/untrusted.pem";
  pki.untrusted_key = dir + "/untrusted.key";
  pki.expired_cert = dir + "/expired.pem";
  pki.expired_key = dir + "/expired.key";

  // Separate keys for the two CAs; server_key is reused for all four server certificates and their
  // key files.
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* other_ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  check(ca_key != nullptr && other_ca_key != nullptr && server_key != nullptr, "EVP_EC_gen");
  X509* ca = make_cert(ca_key, "lv test CA", nullptr, nullptr, nullptr, 1);
  X509* other_ca = make_cert(other_ca_key, "lv untrusted CA", nullptr, nullptr, nullptr, 2);
  // Serials 1 to 6 keep each certificate distinct.
  X509* server = make_cert(server_key, "127.0.0.1", ca, ca_key, "IP:127.0.0.1", 3);
  X509* wrong = make_cert(server_key, "wrong.example", ca, ca_key, "DNS:wrong.example", 4);
  X509* untrusted = make_cert(server_key, "127.0.0.1", other_ca, other_ca_key, "IP:127.0.0.1", 5);
  X509* expired = make_cert(server_key, "127.0.0.1", ca, ca_key, "IP:127.0.0.1", 6, true);

  write_cert(pki.ca_file, ca);
  write_cert(pki.other_ca_file, other_ca);
  write_cert(pki.server_cert, server);
  write_key(pki.server_key, server_key);
  write_cert(pki.wrong_host_cert, wrong);
  write_key(pki.wrong_host_key, server_key);
  write_cert(pki.untrusted_cert, untrusted);
  write_key(pki.untrusted_key, server_key);
  write_cert(pki.expired_cert, expired);
  write_key(pki.expired_key, server_key);

  // Everything is freed once written; from here on the PEM files are all that remain.
  for (X509* c : {ca, other_ca, server, wrong, untrusted, expired}) {
    X509_free(c);
  }
  for (EVP_PKEY* k : {ca_key, other_ca_key, server_key}) {
    EVP_PKEY_free(k);
  }
  // An empty result means the read failed or the file was empty, and either aborts.
  pki.ca_pem = read_file(pki.ca_file).value_or("");
  check(!pki.ca_pem.empty(), "read CA file");
  return pki;
}

}  // namespace lv::test
