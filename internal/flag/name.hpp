// A name as a template argument, Get<"limit">(), so that reading a flag or a
// tool's argument that its table does not hold stops the build.
#pragma once

#include <cstddef>
#include <string_view>

namespace flag {

template <std::size_t N>
struct Name {
  char text[N];
  consteval Name(const char (&s)[N]) {  // NOLINT: implicit on purpose
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

}  // namespace flag
