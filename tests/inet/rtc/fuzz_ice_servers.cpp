// The signalling service's ICE-server list and the candidates a peer sends are outside
// input: neither parser may crash or hang on any text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "inet/net_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto j = nlohmann::json::parse(text, nullptr, false);
  try {
    for (const auto& s : gm_inet_ice_servers(j))
      if (s.hostname.empty()) __builtin_trap();
  } catch (const nlohmann::json::type_error&) {
    // a credential of the wrong type ends the parse by design
  }
  try {
    rtc::Candidate c(text, "0");
    if (std::string(c).rfind("a=candidate:", 0) != 0) __builtin_trap();
  } catch (const std::invalid_argument&) {
  }
  (void)gm_inet_ws_url(text);
  return 0;
}
