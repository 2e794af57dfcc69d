#include "app_logic/format_bytes.hpp"

#include <cstdio>

namespace lv {
namespace {

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = KIB * 1024;

// glibc's printf rounds the exact binary value to nearest, halves to even,
// which is the rounding the size texts want ("2.5" KB -> "2 KB").
std::string print_value(const char* pattern, double value) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, pattern, value);
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < KIB) {
    return std::to_string(bytes) + " B";
  }
  if (bytes < MIB) {
    return print_value("%.0f KB", static_cast<double>(bytes) / static_cast<double>(KIB));
  }
  return print_value("%.1f MB", static_cast<double>(bytes) / static_cast<double>(MIB));
}

}  // namespace lv
