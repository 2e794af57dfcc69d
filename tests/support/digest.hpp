#pragma once

#include <string>
#include <string_view>

// The tests' one SHA-256 reference: OpenSSL's digest, not the program's own
// code, so a fault in ours cannot hide on both sides of a comparison.
namespace lv::test {

// Lower-case hex.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);
// The digest of the file at `path`, or "(cannot read PATH)", which equals
// no digest and no other file's failure.
[[nodiscard]] std::string file_sha256_reference(const std::string& path);

}  // namespace lv::test
