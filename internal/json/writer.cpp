#include "json/writer.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "unicode/utf8.hpp"

namespace json {

Writer Writer::InArray(std::size_t depth, std::size_t count) {
  Writer w;
  w.stack_.assign(depth > 0 ? depth - 1 : 0, Level{true, 1});
  w.stack_.push_back({false, count});
  return w;
}

void Writer::newline(std::size_t depth) {
  // A newline and the indentation in one append for the usual depths.
  static constexpr std::string_view kLines = "\n                                ";
  const std::size_t n = 1 + depth * 2;
  if (n <= kLines.size()) {
    out_.append(kLines.data(), n);
  } else {
    out_ += '\n';
    out_.append(depth * 2, ' ');
  }
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.count++ > 0) out_ += ',';
  newline(stack_.size());
}

void Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true, 0});
}

void Writer::EndObject() {
  const bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (!empty) newline(stack_.size());
  out_ += '}';
}

void Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false, 0});
}

void Writer::EndArray() {
  const bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (!empty) newline(stack_.size());
  out_ += ']';
}

void Writer::Key(std::string_view key) {
  beforeValue();
  AppendString(out_, key);
  out_ += ": ";
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
}

void Writer::Int(std::int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
  beforeValue();
  AppendDouble(out_, v);
}

void Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

namespace {

// Plain ASCII that a JSON string holds as it is: not a control character,
// quote, backslash, <, > or &.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// The escape of an ASCII byte that kPlain does not pass; at most 6 bytes.
char* putEscape(char* p, unsigned char c) {
  *p++ = '\\';
  switch (c) {
    case '"': *p++ = '"'; return p;
    case '\\': *p++ = '\\'; return p;
    case '\b': *p++ = 'b'; return p;
    case '\f': *p++ = 'f'; return p;
    case '\n': *p++ = 'n'; return p;
    case '\r': *p++ = 'r'; return p;
    case '\t': *p++ = 't'; return p;
    default:
      std::memcpy(p, "u00", 3);
      p[3] = kHex[c >> 4];
      p[4] = kHex[c & 0xF];
      return p + 5;
  }
}

// The string's contents as a JSON literal, without the quotes.
void appendEscaped(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // The longest run that is copied as it is: plain ASCII and valid
    // characters other than U+2028 and U+2029, in one append (Japanese text
    // is all multi-byte characters).
    std::size_t j = i;
    while (j < s.size()) {
      const unsigned char d = static_cast<unsigned char>(s[j]);
      if (kPlain[d]) {
        ++j;
        continue;
      }
      if (d < 0x80) break;
      // Lead bytes E3 to EC and EE, EF (kana, kanji, full-width forms) take
      // any two continuation bytes; the rest goes through the full check.
      if (d >= 0xE3 && d != 0xED && d <= 0xEF && j + 2 < s.size() &&
          (static_cast<unsigned char>(s[j + 1]) & 0xC0) == 0x80 &&
          (static_cast<unsigned char>(s[j + 2]) & 0xC0) == 0x80) {
        j += 3;
        continue;
      }
      const unicode::Rune r = unicode::DecodeRune(s.substr(j));
      if (!r.valid() || r.value == 0x2028 || r.value == 0x2029) break;
      j += static_cast<std::size_t>(r.size);
    }
    out.append(s.data() + i, j - i);
    i = j;
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      char e[6];
      out.append(e, putEscape(e, c));
      ++i;
      continue;
    }
    const unicode::Rune r = unicode::DecodeRune(s.substr(i));
    if (!r.valid()) {
      out += "\\ufffd";
    } else if (r.value == 0x2028) {
      out += "\\u2028";
    } else {
      out += "\\u2029";
    }
    i += static_cast<std::size_t>(r.size);
  }
}

#if !defined(__SSE2__)
// Of valid UTF-8, the bytes copied as they are: kPlain's, and every byte of
// a multi-byte character but E2, which leads U+2028 and U+2029.
constexpr auto kValidPlain = [] {
  std::array<bool, 256> t = kPlain;
  for (int c = 0x80; c < 0x100; ++c) t[c] = c != 0xE2;
  return t;
}();
#endif

// appendEscaped for text known to be valid UTF-8, written at p, which has
// room for 6 bytes per byte of s and 16 more. The 15 bytes after s must be
// readable (ElementWriter::kReadPast).
char* escapeValid(char* p, std::string_view s) {
  const char* in = s.data();
  const char* const end = in + s.size();
  for (;;) {
#if defined(__SSE2__)
    // Sixteen bytes at a time where the processor has SSE2 (every x86-64):
    // a run without a byte to look at is copied whole. The last piece is
    // read and stored whole too, the bytes past the text left out of the
    // mask and overwritten by what comes next.
    const __m128i below = _mm_set1_epi8(0x1F), backslash = _mm_set1_epi8('\\'), e2 = _mm_set1_epi8('\xE2');
    const __m128i four = _mm_set1_epi8(4), ampersand = _mm_set1_epi8('&');  // '"' | 4 is '&'
    const __m128i two = _mm_set1_epi8(2), greater = _mm_set1_epi8('>');    // '<' | 2 is '>'
    while (in < end) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, below), below);
      const __m128i quoteOrAmpersand = _mm_cmpeq_epi8(_mm_or_si128(v, four), ampersand);
      const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, two), greater);
      const __m128i hit = _mm_or_si128(_mm_or_si128(control, quoteOrAmpersand),
                                       _mm_or_si128(angle, _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, e2))));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      const auto left = static_cast<std::size_t>(end - in);
      if (left < 16) mask &= (1u << left) - 1;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
      if (mask == 0) {
        const std::size_t n = left < 16 ? left : 16;
        in += n;
        p += n;
        continue;
      }
      const int n = std::countr_zero(mask);
      in += n;
      p += n;
      break;
    }
#else
    while (in < end && kValidPlain[static_cast<unsigned char>(*in)]) *p++ = *in++;
#endif
    if (in == end) return p;
    const unsigned char c = static_cast<unsigned char>(*in);
    if (c < 0x80) {
      p = putEscape(p, c);
      ++in;
    } else if (end - in >= 3 && in[1] == '\x80' && (in[2] == '\xA8' || in[2] == '\xA9')) {
      std::memcpy(p, in[2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
      p += 6;
      in += 3;
    } else {
      *p++ = *in++;  // E2 leading another character
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  appendEscaped(out, s);
  out += '"';
}

void AppendDouble(std::string& out, double v) {
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";  // the sign is kept so -0 reads back as -0
    return;
  }
  // The shortest digits that read back as v, as d.ddde±x; placed below as
  // ECMAScript's Number-to-String places them. Only the digits come from
  // to_chars: its fixed form would print a large double's exact binary
  // value (123456789012345683968 for 1.2345678901234568e20).
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, r.ptr - buf);
  if (t.front() == '-') {
    out += '-';
    t.remove_prefix(1);
  }
  const std::size_t e = t.find('e');
  char digits[20];
  std::size_t k = 0;
  for (std::size_t i = 0; i < e; ++i) {
    if (t[i] != '.') digits[k++] = t[i];
  }
  int exponent = 0;
  for (std::size_t i = e + 2; i < t.size(); ++i) exponent = exponent * 10 + (t[i] - '0');
  if (t[e + 1] == '-') exponent = -exponent;
  // v = 0.digits × 10^n
  const int n = exponent + 1;
  const std::string_view d(digits, k);
  const auto size = static_cast<int>(k);
  if (size <= n && n <= 21) {
    out += d;
    out.append(static_cast<std::size_t>(n - size), '0');
  } else if (0 < n && n <= 21) {
    out += d.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += d.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += d;
  } else {
    out += d[0];
    if (k > 1) {
      out += '.';
      out += d.substr(1);
    }
    out += n - 1 < 0 ? "e-" : "e+";
    out += std::to_string(n - 1 < 0 ? 1 - n : n - 1);
  }
}

ElementWriter::ElementWriter(const RecordDesc& desc, std::size_t depth) : desc_(&desc) {
  std::string indent = "\n";
  indent.append(depth * 2, ' ');
  open_ = "," + indent + "{";
  close_ = indent + "}";
  openSize_ = open_.size();
  closeSize_ = close_.size();
  // Copied as fixed-size pieces too where they are short (see kKeyCopy).
  if (open_.size() < kKeyCopy) open_.resize(kKeyCopy);
  if (close_.size() < kKeyCopy) close_.resize(kKeyCopy);
  fixedMost_ = open_.size() + close_.size();
  for (const FieldDesc& f : desc.fields) {
    if (f.kind == FieldKind::Record || f.kind == FieldKind::List) flat_ = false;
    std::string key = ",\n";
    key.append((depth + 1) * 2, ' ');
    AppendString(key, f.key);
    key += f.kind == FieldKind::Text ? ": \"" : ": ";
    const std::size_t size = key.size();
    if (key.size() < kKeyCopy) key.resize(kKeyCopy);
    // The key copied whole, then the value: a number, a double, or a
    // text's closing quote.
    fixedMost_ += key.size() + 32;
    pieces_.push_back({&f, std::move(key), size});
  }
}

std::size_t ElementWriter::Most(std::span<const Value> values) const {
  std::size_t most = fixedMost_;
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    if (pieces_[i].field->kind == FieldKind::Text) most += 6 * values[i].text.size();
  }
  return most;
}

template <bool Valid, class ValueOf>
char* ElementWriter::put(char* p, bool first, ValueOf valueOf) const {
  // The pieces start with a comma, left out where a Writer writes none.
  const std::size_t skipComma = first ? 1 : 0;
  if (openSize_ <= kKeyCopy) {
    std::memcpy(p, open_.data() + skipComma, kKeyCopy - 1);
  } else {
    std::memcpy(p, open_.data() + skipComma, openSize_ - skipComma);
  }
  p += openSize_ - skipComma;
  bool any = false;
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const Piece& piece = pieces_[i];
    const FieldDesc& f = *piece.field;
    const Value v = valueOf(i);
    switch (f.kind) {
      case FieldKind::Text:
        if (f.omitEmpty && v.text.empty()) continue;
        break;
      case FieldKind::Int:
        if (f.omitEmpty && v.number == 0) continue;
        break;
      case FieldKind::Double:
        if (f.omitEmpty && v.real == 0) continue;
        break;
      case FieldKind::Record:
      case FieldKind::List:
        continue;  // not Flat(): such a record is written by a Writer
    }
    // The key without its comma for the first member.
    const std::size_t skip = any ? 0 : 1;
    if (piece.size <= kKeyCopy) {
      std::memcpy(p, piece.key.data() + skip, kKeyCopy - 1);
    } else {
      std::memcpy(p, piece.key.data() + skip, piece.size - skip);
    }
    p += piece.size - skip;
    any = true;
    switch (f.kind) {
      case FieldKind::Text:  // the key ends with the opening quote
        if constexpr (Valid) {
          p = escapeValid(p, v.text);
        } else {
          std::string escaped;
          appendEscaped(escaped, v.text);
          std::memcpy(p, escaped.data(), escaped.size());
          p += escaped.size();
        }
        *p++ = '"';
        break;
      case FieldKind::Int:
        p = std::to_chars(p, p + 24, v.number).ptr;
        break;
      case FieldKind::Double: {
        std::string d;
        AppendDouble(d, v.real);
        std::memcpy(p, d.data(), d.size());
        p += d.size();
        break;
      }
      default: break;
    }
  }
  if (any) {
    if (closeSize_ <= kKeyCopy) {
      std::memcpy(p, close_.data(), kKeyCopy);
    } else {
      std::memcpy(p, close_.data(), closeSize_);
    }
    return p + closeSize_;
  }
  *p++ = '}';
  return p;
}

char* ElementWriter::PutValid(char* p, std::span<const Value> values, bool first) const {
  return put<true>(p, first, [&](std::size_t i) { return values[i]; });
}

void ElementWriter::Write(std::string& out, std::span<const Value> values, bool first) const {
  const std::size_t at = out.size();
  out.resize(at + Most(values));
  char* end = put<false>(out.data() + at, first, [&](std::size_t i) { return values[i]; });
  out.resize(static_cast<std::size_t>(end - out.data()));
}

void ElementWriter::Write(std::string& out, const void* record, bool first) const {
  std::vector<Value> values(pieces_.size());
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const FieldDesc& f = *pieces_[i].field;
    const void* v = f.at_const(record);
    switch (f.kind) {
      case FieldKind::Text: values[i].text = *static_cast<const std::string*>(v); break;
      case FieldKind::Int: values[i].number = *static_cast<const std::int64_t*>(v); break;
      case FieldKind::Double: values[i].real = *static_cast<const double*>(v); break;
      default: break;
    }
  }
  Write(out, values, first);
}

namespace {

void writeRecord(Writer& w, const RecordDesc& desc, const void* record, HeldList* held) {
  w.BeginObject();
  for (const FieldDesc& f : desc.fields) {
    const void* v = f.at_const(record);
    switch (f.kind) {
      case FieldKind::Text: {
        const auto& s = *static_cast<const std::string*>(v);
        if (f.omitEmpty && s.empty()) break;
        w.Key(f.key);
        w.String(s);
        break;
      }
      case FieldKind::Int: {
        const auto n = *static_cast<const std::int64_t*>(v);
        if (f.omitEmpty && n == 0) break;
        w.Key(f.key);
        w.Int(n);
        break;
      }
      case FieldKind::Double: {
        const auto d = *static_cast<const double*>(v);
        if (f.omitEmpty && d == 0) break;  // negative zero compares equal too
        w.Key(f.key);
        w.Double(d);
        break;
      }
      case FieldKind::Record:
        w.Key(f.key);
        writeRecord(w, *f.record, v, nullptr);
        break;
      case FieldKind::List:
        w.Key(f.key);
        if (!f.present(v)) {
          w.Null();
          break;
        }
        w.BeginArray();
        if (held && held->field == &f) {
          held->at = w.Text().size();
          w.Held(held->count);
        } else {
          for (std::size_t i = 0, n = f.size(v); i < n; ++i) writeRecord(w, *f.record, f.element(v, i), nullptr);
        }
        w.EndArray();
        break;
    }
  }
  w.EndObject();
}

}  // namespace

void WriteRecord(Writer& w, const RecordDesc& desc, const void* record) { writeRecord(w, desc, record, nullptr); }

void WriteRecord(Writer& w, const RecordDesc& desc, const void* record, HeldList& held) {
  writeRecord(w, desc, record, &held);
}

}  // namespace json
