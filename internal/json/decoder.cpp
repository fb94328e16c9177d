#include "json/decoder.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "unicode/utf8.hpp"

namespace json {
namespace {

namespace bj = boost::json;
using bj::error_code;

// Keys are ASCII, so folding the received key is enough: ASCII letters, plus
// the two non-ASCII characters whose simple case fold is an ASCII letter
// (U+017F long s folds to s, U+212A Kelvin sign to k).
bool equalFold(std::string_view received, std::string_view key) {
  std::size_t i = 0, k = 0;
  while (i < received.size()) {
    if (k == key.size()) return false;
    const unicode::Rune r = unicode::DecodeRune(received.substr(i));
    char32_t c = r.value;
    if (c == 0x017F) c = 's';
    if (c == 0x212A) c = 'k';
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    char32_t want = static_cast<unsigned char>(key[k]);
    if (want >= 'A' && want <= 'Z') want += 'a' - 'A';
    if (c != want || !r.valid()) return false;
    i += r.size;
    ++k;
  }
  return k == key.size();
}

const FieldDesc* findField(const RecordDesc& desc, std::string_view key) {
  for (const FieldDesc& f : desc.fields) {
    if (f.key == key) return &f;
  }
  for (const FieldDesc& f : desc.fields) {
    if (equalFold(key, f.key)) return &f;
  }
  return nullptr;
}

std::string typeName(const FieldDesc& f) {
  switch (f.kind) {
    case FieldKind::Text: return "string";
    case FieldKind::Int: return "int64";
    case FieldKind::Double: return "float64";
    case FieldKind::Record: return std::string(f.record->name);
    case FieldKind::List: return "[]" + std::string(f.record->name);
  }
  return {};
}

bool hasInvalidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const unicode::Rune r = unicode::DecodeRune(s.substr(i));
    if (!r.valid()) return true;
    i += r.size;
  }
  return false;
}

struct Handler {
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  // An open object being filled (list == nullptr), or an open list whose
  // elements are appended (target is then the list).
  struct Frame {
    const RecordDesc* desc;
    void* target;
    const FieldDesc* list;
    const RecordDesc* listOwner = nullptr;  // the record that holds the list
  };

  // Where the value that starts now goes.
  struct Dest {
    enum Kind { Skip, Root, Field, Element } kind;
    const FieldDesc* field = nullptr;
    void* owner = nullptr;  // the record holding the field, or the list
    const RecordDesc* ownerDesc = nullptr;
  };

  Handler(const RecordDesc& desc, void* record) : rootDesc(&desc), root(record) {}

  const RecordDesc* rootDesc;
  void* root;
  std::vector<Frame> stack;
  std::size_t skip = 0;  // depth inside a value that is being ignored
  const FieldDesc* pending = nullptr;
  std::string key;
  std::string number;
  bool inString = false;
  std::string* stringTarget = nullptr;
  bool sawValue = false;
  std::string_view numberText;  // the number being settled, for messages
  errors::Error typeError;

  Dest dest() const {
    if (skip) return {Dest::Skip};
    if (stack.empty()) return {Dest::Root};
    const Frame& f = stack.back();
    if (f.list) return {Dest::Element, f.list, f.target, f.listOwner};
    if (!pending) return {Dest::Skip};
    return {Dest::Field, pending, f.target, f.desc};
  }

  void mismatch(std::string_view what, const Dest& d) {
    if (typeError) return;
    std::string text = "json: cannot unmarshal ";
    text += what;
    if (what == "number") {
      text += ' ';
      text += numberText;
    }
    if (d.kind == Dest::Root) {
      text += " into value of type ";
      text += rootDesc->name;
    } else {
      text += " into field ";
      text += d.ownerDesc->name;
      text += '.';
      text += d.field->key;
      text += " of type ";
      text += d.kind == Dest::Element ? std::string(d.field->record->name) : typeName(*d.field);
    }
    typeError = errors::Error::New(std::move(text));
  }

  // A scalar starts. Returns its field when the field takes that kind of
  // value; otherwise settles it (null, ignored, element left zero, mismatch)
  // and returns nullptr.
  const FieldDesc* scalar(std::string_view what, bool isNull, bool isText, bool isNumber, void** at) {
    sawValue = true;
    const Dest d = dest();
    switch (d.kind) {
      case Dest::Skip:
        return nullptr;
      case Dest::Root:
        if (!isNull) mismatch(what, d);
        return nullptr;
      case Dest::Element:
        d.field->append(d.owner);  // a null or mismatched element stays zero
        if (!isNull) mismatch(what, d);
        return nullptr;
      case Dest::Field: {
        void* p = d.field->at(d.owner);
        const FieldKind k = d.field->kind;
        if (isNull) {
          if (k == FieldKind::List) d.field->reset(p, false);
          return nullptr;
        }
        if ((isText && k == FieldKind::Text) || (isNumber && (k == FieldKind::Int || k == FieldKind::Double))) {
          *at = p;
          return d.field;
        }
        mismatch(what, d);
        return nullptr;
      }
    }
    return nullptr;
  }

  bool open(bool array) {
    sawValue = true;
    const Dest d = dest();
    const char* what = array ? "array" : "object";
    switch (d.kind) {
      case Dest::Skip:
        ++skip;
        return true;
      case Dest::Root:
        if (array) {
          mismatch(what, d);
          ++skip;
        } else {
          stack.push_back({rootDesc, root, nullptr});
        }
        return true;
      case Dest::Element: {
        void* e = d.field->append(d.owner);
        if (array) {
          mismatch(what, d);
          ++skip;
        } else {
          stack.push_back({d.field->record, e, nullptr});
        }
        return true;
      }
      case Dest::Field: {
        void* p = d.field->at(d.owner);
        if (!array && d.field->kind == FieldKind::Record) {
          stack.push_back({d.field->record, p, nullptr});
        } else if (array && d.field->kind == FieldKind::List) {
          d.field->reset(p, true);
          stack.push_back({d.field->record, p, d.field, d.ownerDesc});
        } else {
          mismatch(what, d);
          ++skip;
        }
        return true;
      }
    }
    return true;
  }

  bool close() {
    if (skip) {
      --skip;
    } else {
      stack.pop_back();
    }
    return true;
  }

  void number_done(std::string_view last) {
    std::string_view text = last;
    if (!number.empty()) {
      number.append(last.data(), last.size());
      text = number;
    }
    void* at = nullptr;
    numberText = text;
    const std::string_view what = "number";
    const FieldDesc* f = scalar(what, false, false, true, &at);
    if (f) {
      const Dest d = dest();
      const char* end = text.data() + text.size();
      if (f->kind == FieldKind::Int) {
        std::int64_t v = 0;
        auto r = std::from_chars(text.data(), end, v);
        // Only the integer form fits: 1.0 and 1e3 stop early at '.' or 'e'.
        if (r.ec == std::errc() && r.ptr == end) {
          *static_cast<std::int64_t*>(at) = v;
        } else {
          mismatch(what, d);
        }
      } else {
        double v = 0;
        auto r = std::from_chars(text.data(), end, v);
        if (r.ec == std::errc::result_out_of_range) {
          // Underflow reads as zero; only overflow is out of range.
          v = std::strtod(std::string(text).c_str(), nullptr);
          if (std::isinf(v)) {
            mismatch(what, d);
          } else {
            *static_cast<double*>(at) = v;
          }
        } else {
          *static_cast<double*>(at) = v;
        }
      }
    }
    number.clear();
  }

  void string_begin() {
    if (inString) return;
    inString = true;
    void* at = nullptr;
    stringTarget = scalar("string", false, true, false, &at) ? static_cast<std::string*>(at) : nullptr;
    if (stringTarget) stringTarget->clear();
  }

  // basic_parser callbacks.
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return open(false); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_array_begin(error_code&) { return open(true); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    if (!skip) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, error_code&) {
    if (skip) return true;
    key.append(s.data(), s.size());
    pending = findField(*stack.back().desc, key);
    key.clear();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, error_code&) {
    string_begin();
    if (stringTarget) stringTarget->append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, error_code&) {
    string_begin();
    if (stringTarget) {
      stringTarget->append(s.data(), s.size());
      if (hasInvalidUTF8(*stringTarget)) *stringTarget = unicode::ToValid(*stringTarget);
    }
    inString = false;
    stringTarget = nullptr;
    return true;
  }
  bool on_number_part(bj::string_view s, error_code&) {
    sawValue = true;
    if (!skip) number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, bj::string_view s, error_code&) {
    number_done({s.data(), s.size()});
    return true;
  }
  bool on_uint64(std::uint64_t, bj::string_view s, error_code&) {
    number_done({s.data(), s.size()});
    return true;
  }
  bool on_double(double, bj::string_view s, error_code&) {
    number_done({s.data(), s.size()});
    return true;
  }
  bool on_bool(bool, error_code&) {
    void* at = nullptr;
    scalar("bool", false, false, false, &at);
    return true;
  }
  bool on_null(error_code&) {
    void* at = nullptr;
    scalar("null", true, false, false, &at);
    return true;
  }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }
};

constexpr std::size_t kMaxDepth = 1000;

bj::parse_options options() {
  bj::parse_options o;
  // The parser recurses once per level of nesting. A limit far above any
  // answer of the service keeps a hostile body from exhausting the stack
  // (1 MiB for the main thread on Windows).
  o.max_depth = kMaxDepth;
  o.allow_invalid_utf8 = true;  // kept as U+FFFD by the handler
  return o;
}

}  // namespace

struct RecordDecoder::Impl {
  Impl(const RecordDesc& desc, void* record) : parser(options(), desc, record) {}
  bj::basic_parser<Handler> parser;
  error_code ec;
  std::size_t offset = 0;
  bool stopped = false;
};

RecordDecoder::RecordDecoder(const RecordDesc& desc, void* record)
    : impl_(std::make_unique<Impl>(desc, record)) {}

RecordDecoder::~RecordDecoder() = default;

bool RecordDecoder::Write(std::string_view chunk) {
  Impl& m = *impl_;
  if (m.stopped) return false;
  m.offset += m.parser.write_some(true, chunk.data(), chunk.size(), m.ec);
  if (m.ec || m.parser.done()) m.stopped = true;
  return !m.stopped;
}

errors::Error RecordDecoder::Finish() {
  Impl& m = *impl_;
  if (!m.stopped) {
    m.offset += m.parser.write_some(false, nullptr, 0, m.ec);
    m.stopped = true;
  }
  Handler& h = m.parser.handler();
  if (m.ec) {
    h.rootDesc->clear(h.root);
    if (m.ec == bj::error::incomplete) {
      return errors::Error::New(h.sawValue ? "json: unexpected end of input" : "json: end of input");
    }
    return errors::Error::New("json: " + m.ec.message() + " at offset " + std::to_string(m.offset));
  }
  return h.typeError;
}

errors::Error Decode(std::string_view body, const RecordDesc& desc, void* record) {
  RecordDecoder d(desc, record);
  d.Write(body);
  return d.Finish();
}

}  // namespace json
