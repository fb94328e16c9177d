// The server's icons, as data: URIs of the PNGs that packaging/icons/make.py draws.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools.hpp"

namespace mcpcmd {
namespace {

// The PNG files' bytes, written into these lists when the build is
// configured (cmd/kivuro-mcp/CMakeLists.txt).
constexpr unsigned char kLight[] = {
#include "kivuro-light-64.inc"
};
constexpr unsigned char kDark[] = {
#include "kivuro-dark-64.inc"
};

std::string base64(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t bits = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (n > 1) bits |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) bits |= bytes[i + 2];
    // n bytes make n + 1 digits; "=" fills the group of four.
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[bits >> (18 - 6 * k) & 63] : '=';
  }
  return out;
}

mcp::Icon png(std::span<const unsigned char> bytes, std::string theme) {
  return {.src = "data:image/png;base64," + base64(bytes), .mimeType = "image/png", .sizes = {"64x64"},
          .theme = std::move(theme)};
}

}  // namespace

std::vector<mcp::Icon> Icons() { return {png(kLight, "light"), png(kDark, "dark")}; }

}  // namespace mcpcmd
