// A streaming JSON scanner: reads the first JSON value of a body in pieces of
// any size, as they arrive, and reports it to a handler event by event. It
// holds its place in an explicit state and nesting stack, never in the call
// stack, so the depth of the input cannot exhaust the thread's stack (1 MiB
// for the main thread on Windows).
//
// The handler (a template parameter, so every call is direct) receives:
//   bool on_object_begin(), bool on_array_begin()
//       false: the contents are not wanted and are only checked, silently,
//       up to and including the matching end;
//   void on_object_end(), void on_array_end()
//   bool on_key(std::string_view key)
//       false: the value under the key is not wanted and is only checked;
//   void on_string(std::string_view text)  text with escapes undone;
//   void on_number(std::string_view text)  the number as written;
//   void on_bool(bool), void on_null().
// Views point into the input or into the scanner's buffer and are valid only
// during the call. Values that are not wanted are never converted or
// copied, so any well-formed number or string is fine there.
//
// Strings: an escape of a UTF-16 surrogate that is not half of a valid pair
// becomes U+FFFD, and an escape that did not complete a pair is read again on
// its own ("\ud800\ud800\udc00" is U+FFFD U+10000). Bytes that are not valid
// UTF-8 are passed on as they are.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "unicode/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {

// Arrays and objects may nest this deep, counted over the whole body.
inline constexpr std::size_t kMaxDepth = 10000;

enum class ScanStatus {
  More,           // the value is not complete yet
  Done,           // the first value is complete
  EndOfInput,     // the input held nothing but white space
  UnexpectedEnd,  // the input ended inside the value
  Failed,         // malformed input: see message() and offset()
};

template <class Handler>
class Scanner {
 public:
  explicit Scanner(Handler& h) : h_(h) {}

  // Scans the next piece of input. Returns false once no more input is
  // wanted: the first value is complete, or the input is malformed.
  bool Write(std::string_view chunk);
  // The input has ended: settles a number at the top level that was waiting
  // for its end, or reports how the input was cut short.
  void Finish();

  ScanStatus status() const { return status_; }
  // For Failed: what is wrong ("syntax error", ...) and the offset of the
  // byte where it was found.
  const char* message() const { return message_; }
  std::uint64_t offset() const { return errorOffset_; }
  // For Done: the offset just past the first value, where anything that
  // follows it begins.
  std::uint64_t end() const { return end_; }

 private:
  // What the scanner expects next, between tokens, or the token it is in.
  enum class St : std::uint8_t {
    Value,       // a value (top level, after ':' or after ',' in an array)
    ValueOrEnd,  // after '[': a value or ']'
    KeyOrEnd,    // after '{': a key or '}'
    Key,         // after ',' in an object
    Colon,       // after a key
    Next,        // after a value inside an array or object: ',' or the end
    String,
    Number,
    Literal,
  };
  // Where a number is, by the last byte read.
  enum class Num : std::uint8_t { Minus, Zero, Int, Dot, Frac, Exp, ExpSign, ExpDigits };

  static bool isSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
  static int hexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }

  std::uint64_t offsetOf(const char* p) const { return consumed_ + static_cast<std::uint64_t>(p - base_); }
  const char* fail(std::uint64_t offset, const char* message) {
    status_ = ScanStatus::Failed;
    message_ = message;
    errorOffset_ = offset;
    return nullptr;
  }
  bool quiet() const { return quietBase_ != kNotQuiet; }

  const char* value(const char* p, const char* end);
  const char* member(const char* p, const char* end);
  const char* open(const char* p, bool object);
  const char* close(const char* p);
  void afterValue() {
    if (depth_ == 0) {
      status_ = ScanStatus::Done;
    } else {
      st_ = St::Next;
    }
  }
  const char* quickString(const char* p, const char* end);
  void endString(std::string_view text);
  const char* string(const char* p, const char* end);
  void utf16(unsigned unit);
  void flushHigh() {
    if (high_) {
      high_ = 0;
      if (!valueQuiet_) unicode::AppendRune(buf_, unicode::kReplacement);
    }
  }
  const char* number(const char* p, const char* end);
  void endNumber(std::string_view text);
  const char* literal(const char* p, const char* end);

  // First byte at or after p that ends a plain run of string bytes: '"',
  // '\\' or a control character; end if there is none.
  static const char* findSpecial(const char* p, const char* end);

  static constexpr std::size_t kNotQuiet = static_cast<std::size_t>(-1);

  Handler& h_;
  ScanStatus status_ = ScanStatus::More;
  St st_ = St::Value;
  bool started_ = false;  // a byte other than white space was seen
  const char* message_ = nullptr;
  std::uint64_t errorOffset_ = 0;
  std::uint64_t consumed_ = 0;  // bytes of the earlier pieces
  std::uint64_t end_ = 0;       // see end()
  const char* base_ = nullptr;  // start of the current piece

  // Nesting: one entry per open array or object, 1 for an object.
  std::vector<std::uint8_t> objects_;
  std::size_t depth_ = 0;
  // Depth at which the values being skipped began (kNotQuiet: none): the
  // handler declined them, so no events are sent until the depth is back.
  std::size_t quietBase_ = kNotQuiet;
  bool nextQuiet_ = false;   // the handler declined the value under a key
  bool valueQuiet_ = false;  // the scalar being read is not wanted
  bool isKey_ = false;

  // A token that a piece boundary cut: its bytes so far, decoded.
  std::string buf_;
  bool partial_ = false;  // buf_ holds the beginning of the token
  // Strings: 0 outside an escape, 1 after the backslash, 2..5 after "\u"
  // and as many hex digits less 2; hex_ the digits read; high_ a leading
  // surrogate waiting for its trailing half.
  std::uint8_t esc_ = 0;
  unsigned hex_ = 0;
  unsigned high_ = 0;
  Num num_ = Num::Minus;
  const char* lit_ = nullptr;  // the rest of the literal still expected
  char litKind_ = 0;           // its first letter
};

template <class Handler>
bool Scanner<Handler>::Write(std::string_view chunk) {
  if (status_ != ScanStatus::More) return false;
  const char* p = chunk.data();
  const char* const end = p + chunk.size();
  base_ = p;
  // Finish the token the previous piece cut.
  switch (st_) {
    case St::String: p = string(p, end); break;
    case St::Number: p = number(p, end); break;
    case St::Literal: p = literal(p, end); break;
    default: break;
  }
  while (p && p != end && status_ == ScanStatus::More) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (isSpace(c)) {
      ++p;
      continue;
    }
    started_ = true;
    switch (st_) {
      case St::Value:
        p = value(p, end);
        break;
      case St::ValueOrEnd:
        p = c == ']' ? close(p) : value(p, end);
        break;
      case St::KeyOrEnd:
        if (c == '}') {
          p = close(p);
          break;
        }
        [[fallthrough]];
      case St::Key:
        if (c != '"') {
          p = fail(offsetOf(p), "syntax error");
          break;
        }
        p = member(p, end);
        break;
      case St::Colon:
        if (c != ':') {
          p = fail(offsetOf(p), "syntax error");
          break;
        }
        st_ = St::Value;
        ++p;
        break;
      case St::Next:
        // The common case, a member or element right after the comma, is
        // read on without another round of this loop.
        if (c == ',') {
          ++p;
          if (objects_[depth_ - 1]) {
            st_ = St::Key;
            if (p != end && *p == '"') p = member(p, end);
          } else {
            st_ = St::Value;
            if (p != end && !isSpace(static_cast<unsigned char>(*p))) p = value(p, end);
          }
        } else if (c == (objects_[depth_ - 1] ? '}' : ']')) {
          p = close(p);
        } else {
          p = fail(offsetOf(p), "syntax error");
        }
        break;
      default:  // tokens are finished where they start
        break;
    }
  }
  if (p && status_ == ScanStatus::Done) end_ = offsetOf(p);
  consumed_ += chunk.size();
  return status_ == ScanStatus::More;
}

// p is at the opening quote of a key. Reads the key and, when they follow
// without white space, the colon and the value.
template <class Handler>
const char* Scanner<Handler>::member(const char* p, const char* end) {
  isKey_ = true;
  valueQuiet_ = quiet();
  p = quickString(p + 1, end);
  if (p == nullptr || p == end || st_ != St::Colon || *p != ':') return p;
  st_ = St::Value;
  if (++p == end || isSpace(static_cast<unsigned char>(*p))) return p;
  return value(p, end);
}

template <class Handler>
void Scanner<Handler>::Finish() {
  if (status_ != ScanStatus::More) return;
  // A number at the top level ends with the input; nothing else may.
  if (st_ == St::Number && depth_ == 0 &&
      (num_ == Num::Zero || num_ == Num::Int || num_ == Num::Frac || num_ == Num::ExpDigits)) {
    end_ = consumed_;
    endNumber(buf_);
    return;
  }
  status_ = started_ ? ScanStatus::UnexpectedEnd : ScanStatus::EndOfInput;
}

// p is at the first byte of a value (not white space).
template <class Handler>
const char* Scanner<Handler>::value(const char* p, const char* end) {
  valueQuiet_ = quiet() || nextQuiet_;
  nextQuiet_ = false;
  switch (*p) {
    case '{': return open(p, true);
    case '[': return open(p, false);
    case '"':
      isKey_ = false;
      return quickString(p + 1, end);
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      st_ = St::Number;
      num_ = *p == '-' ? Num::Minus : *p == '0' ? Num::Zero : Num::Int;
      return number(p, end);
    case 't': lit_ = "true"; break;
    case 'f': lit_ = "false"; break;
    case 'n': lit_ = "null"; break;
    default: return fail(offsetOf(p), "syntax error");
  }
  st_ = St::Literal;
  litKind_ = *p;
  // A literal that this piece holds whole is compared at once, one that the
  // piece cuts byte by byte; either way a mismatch is reported at the byte
  // that differs, so the offset does not depend on where pieces end.
  const std::size_t size = std::strlen(lit_);
  if (static_cast<std::size_t>(end - p) >= size) {
    if (std::memcmp(p, lit_, size) != 0) {
      std::size_t i = 0;
      while (p[i] == lit_[i]) ++i;
      return fail(offsetOf(p + i), "syntax error");
    }
    lit_ += size;
    return literal(p + size, end);
  }
  return literal(p, end);
}

template <class Handler>
const char* Scanner<Handler>::open(const char* p, bool object) {
  if (depth_ == kMaxDepth) return fail(offsetOf(p), "exceeded max depth");
  // Declined by the handler now, or already under a declined key.
  if (valueQuiet_ ? !quiet() : !(object ? h_.on_object_begin() : h_.on_array_begin())) quietBase_ = depth_;
  if (objects_.size() == depth_) objects_.push_back(0);
  objects_[depth_++] = object;
  st_ = object ? St::KeyOrEnd : St::ValueOrEnd;
  return p + 1;
}

template <class Handler>
const char* Scanner<Handler>::close(const char* p) {
  const bool object = objects_[--depth_];
  if (quietBase_ == depth_) {
    quietBase_ = kNotQuiet;  // the declined value ends here, unreported
  } else if (!quiet()) {
    if (object) {
      h_.on_object_end();
    } else {
      h_.on_array_end();
    }
  }
  afterValue();
  return p + 1;
}

// p is just after the opening quote. Most strings have no escape and lie
// whole in the piece: they are passed on where they lie, in one pass.
template <class Handler>
const char* Scanner<Handler>::quickString(const char* p, const char* end) {
  const char* q = findSpecial(p, end);
  if (q != end && *q == '"') {
    endString(std::string_view(p, q - p));
    return q + 1;
  }
  st_ = St::String;
  return string(p, end);
}

template <class Handler>
void Scanner<Handler>::endString(std::string_view text) {
  if (isKey_) {
    if (!valueQuiet_) nextQuiet_ = !h_.on_key(text);
    st_ = St::Colon;
    return;
  }
  if (!valueQuiet_) h_.on_string(text);
  afterValue();
}

// p is just after the opening quote, or where the previous piece ended.
template <class Handler>
const char* Scanner<Handler>::string(const char* p, const char* end) {
  const char* start = p;  // the plain run that is not yet copied
  for (;;) {
    if (esc_ == 0) {
      p = findSpecial(p, end);
      // A string with no escape that this piece holds whole is passed on
      // where it lies; any other is gathered in buf_.
      const bool inPlace = !partial_ && p != end && *p == '"';
      if (p != start) {
        flushHigh();
        if (!valueQuiet_ && !inPlace) buf_.append(start, p);
      }
      if (p == end) {
        partial_ = true;
        return end;
      }
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        flushHigh();
        endString(partial_ ? std::string_view(buf_) : std::string_view(start, p - start));
        buf_.clear();
        partial_ = false;
        return p + 1;
      }
      if (c != '\\') return fail(offsetOf(p), "syntax error");  // a control character
      partial_ = true;
      esc_ = 1;
      ++p;
    }
    if (p == end) return end;
    if (esc_ == 1) {
      char out;
      switch (*p) {
        case '"': out = '"'; break;
        case '\\': out = '\\'; break;
        case '/': out = '/'; break;
        case 'b': out = '\b'; break;
        case 'f': out = '\f'; break;
        case 'n': out = '\n'; break;
        case 'r': out = '\r'; break;
        case 't': out = '\t'; break;
        case 'u':
          esc_ = 2;
          hex_ = 0;
          out = 0;
          break;
        default: return fail(offsetOf(p), "syntax error");
      }
      ++p;
      if (esc_ == 1) {
        flushHigh();
        if (!valueQuiet_) buf_.push_back(out);
        esc_ = 0;
      }
    }
    for (; esc_ >= 2 && p != end; ++p) {
      const int d = hexDigit(static_cast<unsigned char>(*p));
      if (d < 0) return fail(offsetOf(p), "expected hex digit");
      hex_ = hex_ << 4 | static_cast<unsigned>(d);
      if (++esc_ == 6) {
        esc_ = 0;
        utf16(hex_);
      }
    }
    if (esc_ != 0) return end;
    start = p;
  }
}

// One \uXXXX escape, with the leading surrogate before it if there was one.
template <class Handler>
void Scanner<Handler>::utf16(unsigned unit) {
  const bool leading = unit >= 0xD800 && unit <= 0xDBFF;
  const bool trailing = unit >= 0xDC00 && unit <= 0xDFFF;
  if (high_) {
    if (trailing) {
      const unsigned high = high_;
      high_ = 0;
      if (!valueQuiet_) unicode::AppendRune(buf_, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
      return;
    }
    flushHigh();  // a lone leading surrogate; this escape stands on its own
  }
  if (leading) {
    high_ = unit;
  } else if (!valueQuiet_) {
    unicode::AppendRune(buf_, trailing ? unicode::kReplacement : unit);
  }
}

template <class Handler>
inline const char* Scanner<Handler>::findSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time where the processor has SSE2 (every x86-64).
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes below 0x20, unsigned: min(v, 0x1F) == v. 0x1F = 0x20 - 1.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_sub_epi8(space, _mm_set1_epi8(1))), v);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: a byte equal to '"' or '\\', or below 0x20,
    // sets the top bit of its byte in the mask. Borrows can only mark bytes
    // above a true match, so the lowest marked byte is the first one.
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      const std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
      const std::uint64_t m = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w);
      if (m & highs) return p + std::countr_zero(m & highs) / 8;
      p += 8;
    }
  }
  for (; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
  }
  return p;
}

// p is at the number's first byte when it starts, else where the previous
// piece ended.
template <class Handler>
const char* Scanner<Handler>::number(const char* p, const char* end) {
  const char* start = p;
  if (!partial_) ++p;  // value() has read the first byte
  for (; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    switch (num_) {
      case Num::Minus:
        if (!isDigit(c)) return fail(offsetOf(p), "syntax error");
        num_ = c == '0' ? Num::Zero : Num::Int;
        continue;
      case Num::Int:
        while (isDigit(static_cast<unsigned char>(*p))) {
          if (++p == end) goto more;
        }
        [[fallthrough]];
      case Num::Zero:
        if (*p == '.') {
          num_ = Num::Dot;
          continue;
        }
        if ((*p | 0x20) == 'e') {
          num_ = Num::Exp;
          continue;
        }
        goto done;
      case Num::Dot:
        if (!isDigit(c)) return fail(offsetOf(p), "syntax error");
        num_ = Num::Frac;
        continue;
      case Num::Frac:
        while (isDigit(static_cast<unsigned char>(*p))) {
          if (++p == end) goto more;
        }
        if ((*p | 0x20) == 'e') {
          num_ = Num::Exp;
          continue;
        }
        goto done;
      case Num::Exp:
        if (c == '+' || c == '-') {
          num_ = Num::ExpSign;
          continue;
        }
        [[fallthrough]];
      case Num::ExpSign:
        if (!isDigit(c)) return fail(offsetOf(p), "syntax error");
        num_ = Num::ExpDigits;
        continue;
      case Num::ExpDigits:
        while (isDigit(static_cast<unsigned char>(*p))) {
          if (++p == end) goto more;
        }
        goto done;
    }
  }
more:
  if (!valueQuiet_) buf_.append(start, p);
  partial_ = true;
  return end;
done:
  if (partial_) {
    if (!valueQuiet_) buf_.append(start, p);
    endNumber(buf_);
  } else {
    endNumber(std::string_view(start, p - start));
  }
  return p;
}

template <class Handler>
void Scanner<Handler>::endNumber(std::string_view text) {
  if (!valueQuiet_) h_.on_number(text);
  buf_.clear();
  partial_ = false;
  afterValue();
}

template <class Handler>
const char* Scanner<Handler>::literal(const char* p, const char* end) {
  for (; *lit_ && p != end; ++p, ++lit_) {
    if (*p != *lit_) return fail(offsetOf(p), "syntax error");
  }
  if (*lit_) return end;
  if (!valueQuiet_) {
    if (litKind_ == 'n') {
      h_.on_null();
    } else {
      h_.on_bool(litKind_ == 't');
    }
  }
  afterValue();
  return p;
}

}  // namespace json
