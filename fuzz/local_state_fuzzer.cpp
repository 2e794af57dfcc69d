// Any bytes as a state file, and any text as a version to write: decoding
// must never crash, and whatever is written must read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/json_record.hpp"
#include "install/local_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto state = lv::decode_local_state(bytes);
  if (state) {
    const auto again = lv::decode_local_state(lv::encode_local_state(state->version));
    if (!again || *again != *state) {
      std::abort();
    }
  } else if (state.error().message.empty()) {
    std::abort();
  }

  // Versions come from a decoded manifest, so they are always UTF-8.
  if (lv::is_valid_utf8(bytes)) {
    const auto written = lv::decode_local_state(lv::encode_local_state(bytes));
    if (!written || written->version != bytes) {
      std::abort();
    }
  }
  return 0;
}
