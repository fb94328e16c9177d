#include "json/decoder.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "json/scanner.hpp"
#include "unicode/utf8.hpp"

namespace json {
namespace {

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

// Whether a number that a double cannot hold is too small rather than too
// large: its decimal exponent, counted from the first significant digit, is
// negative. Saturating, so an exponent of any length is fine.
bool tiny(std::string_view text) {
  std::size_t i = text.front() == '-' ? 1 : 0;
  std::int64_t position = 0;  // the first significant digit's power of ten, plus one
  bool seen = false, fraction = false;
  for (; i < text.size() && (text[i] | 0x20) != 'e'; ++i) {
    if (text[i] == '.') {
      fraction = true;
    } else if (!seen && text[i] == '0') {
      if (fraction) --position;
    } else if (!seen) {
      seen = true;
      if (!fraction) ++position;
    } else if (!fraction) {
      ++position;
    }
  }
  if (!seen) return true;
  std::int64_t exponent = 0;
  bool negative = false;
  if (i < text.size()) {
    ++i;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
  }
  return position + (negative ? -exponent : exponent) <= 0;
}

// Back to the zero value without giving up the text's capacity: an element
// that is read again and again allocates only while its texts grow.
void zeroInPlace(const RecordDesc& desc, void* record) {
  for (const FieldDesc& f : desc.fields) {
    void* p = f.at(record);
    switch (f.kind) {
      case FieldKind::Text: static_cast<std::string*>(p)->clear(); break;
      case FieldKind::Int: *static_cast<std::int64_t*>(p) = 0; break;
      case FieldKind::Double: *static_cast<double*>(p) = 0; break;
      case FieldKind::Record: zeroInPlace(*f.record, p); break;
      case FieldKind::List: f.reset(p, false); break;
    }
  }
}

// Fills a record from the scanner's events. The values under keys that match
// no field, and the contents of values that cannot go where they stand, are
// declined: the scanner then only checks them.
struct Handler {
  // An open object being filled (list == nullptr), or an open list whose
  // elements are appended (target is then the list).
  struct Frame {
    const RecordDesc* desc;
    void* target;
    const FieldDesc* list;
    const RecordDesc* listOwner = nullptr;  // the record that holds the list
    bool sunk = false;                      // an element that goes to the sink when it closes
  };

  // Where the value that starts now goes.
  struct Dest {
    enum Kind { Root, Field, Element } kind;
    const FieldDesc* field = nullptr;
    void* owner = nullptr;  // the record holding the field, or the list
    const RecordDesc* ownerDesc = nullptr;
  };

  Handler(const RecordDesc& desc, void* record, ListSink listSink)
      : rootDesc(&desc), root(record), sink(std::move(listSink)) {}

  const RecordDesc* rootDesc;
  void* root;
  ListSink sink;
  std::vector<Frame> stack;
  const FieldDesc* pending = nullptr;  // the field of the last key
  std::string_view numberText;         // the number being settled, for messages
  errors::Error typeError;

  Dest dest() const {
    if (stack.empty()) return {Dest::Root};
    const Frame& f = stack.back();
    if (f.list) return {Dest::Element, f.list, f.target, f.listOwner};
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

  bool sunk(const Dest& d) const { return sink.field && d.field == sink.field; }

  // Where the element that starts now is read: a new one at the end of the
  // list, or the sink's emptied scratch record.
  void* element(const Dest& d) {
    if (!sunk(d)) return d.field->append(d.owner);
    zeroInPlace(*d.field->record, sink.scratch);
    return sink.scratch;
  }

  // A scalar arrives. Returns where it goes when its field takes that kind
  // of value; otherwise settles it (null, element left zero, mismatch) and
  // returns nullptr.
  void* scalar(std::string_view what, bool isNull, bool isText, bool isNumber, const Dest& d) {
    switch (d.kind) {
      case Dest::Root:
        if (!isNull) mismatch(what, d);
        return nullptr;
      case Dest::Element:
        element(d);  // a null or mismatched element stays zero
        if (!isNull) mismatch(what, d);
        if (sunk(d)) sink.take(sink.scratch);
        return nullptr;
      case Dest::Field: {
        void* p = d.field->at(d.owner);
        const FieldKind k = d.field->kind;
        if (isNull) {
          if (k == FieldKind::List) {
            d.field->reset(p, false);
            if (d.field == sink.field) sink.restart();
          }
          return nullptr;
        }
        if ((isText && k == FieldKind::Text) || (isNumber && (k == FieldKind::Int || k == FieldKind::Double))) {
          return p;
        }
        mismatch(what, d);
        return nullptr;
      }
    }
    return nullptr;
  }

  // Returns whether the contents are wanted.
  bool open(bool array) {
    const Dest d = dest();
    const char* what = array ? "array" : "object";
    switch (d.kind) {
      case Dest::Root:
        if (array) {
          mismatch(what, d);
          return false;
        }
        stack.push_back({rootDesc, root, nullptr});
        return true;
      case Dest::Element: {
        void* e = element(d);
        if (array) {
          mismatch(what, d);
          if (sunk(d)) sink.take(sink.scratch);
          return false;
        }
        stack.push_back({d.field->record, e, nullptr, nullptr, sunk(d)});
        return true;
      }
      case Dest::Field: {
        void* p = d.field->at(d.owner);
        if (!array && d.field->kind == FieldKind::Record) {
          stack.push_back({d.field->record, p, nullptr});
        } else if (array && d.field->kind == FieldKind::List) {
          d.field->reset(p, true);
          if (d.field == sink.field) sink.restart();
          stack.push_back({d.field->record, p, d.field, d.ownerDesc});
        } else {
          mismatch(what, d);
          return false;
        }
        return true;
      }
    }
    return false;
  }

  // Scanner events.
  bool on_object_begin() { return open(false); }
  bool on_array_begin() { return open(true); }
  void on_object_end() {
    const bool done = stack.back().sunk;
    stack.pop_back();
    if (done) sink.take(sink.scratch);
  }
  void on_array_end() { stack.pop_back(); }
  bool on_key(std::string_view key) {
    pending = findField(*stack.back().desc, key);
    return pending != nullptr;
  }
  void on_string(std::string_view s) {
    auto* target = static_cast<std::string*>(scalar("string", false, true, false, dest()));
    if (!target) return;
    if (hasInvalidUTF8(s)) {
      *target = unicode::ToValid(s);
    } else {
      target->assign(s);
    }
  }
  void on_number(std::string_view text) {
    numberText = text;
    const Dest d = dest();
    void* at = scalar("number", false, false, true, d);
    if (!at) return;
    const char* end = text.data() + text.size();
    if (d.field->kind == FieldKind::Int) {
      std::int64_t v = 0;
      auto r = std::from_chars(text.data(), end, v);
      // Only the integer form fits: 1.0 and 1e3 stop early at '.' or 'e'.
      if (r.ec == std::errc() && r.ptr == end) {
        *static_cast<std::int64_t*>(at) = v;
      } else {
        mismatch("number", d);
      }
      return;
    }
    double v = 0;
    auto r = std::from_chars(text.data(), end, v);
    if (r.ec == std::errc::result_out_of_range) {
      // Too small reads as zero; only too large is out of range.
      if (!tiny(text)) {
        mismatch("number", d);
        return;
      }
      v = text.front() == '-' ? -0.0 : 0.0;
    }
    *static_cast<double*>(at) = v;
  }
  void on_bool(bool) { scalar("bool", false, false, false, dest()); }
  void on_null() { scalar("null", true, false, false, dest()); }
};

}  // namespace

struct RecordDecoder::Impl {
  Impl(const RecordDesc& desc, void* record, ListSink sink)
      : handler(desc, record, std::move(sink)), scanner(handler) {}
  Handler handler;
  Scanner<Handler> scanner;
};

RecordDecoder::RecordDecoder(const RecordDesc& desc, void* record)
    : impl_(std::make_unique<Impl>(desc, record, ListSink{})) {}

RecordDecoder::RecordDecoder(const RecordDesc& desc, void* record, ListSink sink)
    : impl_(std::make_unique<Impl>(desc, record, std::move(sink))) {}

RecordDecoder::~RecordDecoder() = default;

bool RecordDecoder::Write(std::string_view chunk) { return impl_->scanner.Write(chunk); }

errors::Error RecordDecoder::Finish() {
  Scanner<Handler>& s = impl_->scanner;
  Handler& h = impl_->handler;
  s.Finish();
  if (s.status() == ScanStatus::Done) return h.typeError;
  // Malformed or cut short: nothing of it is kept.
  h.rootDesc->clear(h.root);
  switch (s.status()) {
    case ScanStatus::EndOfInput: return errors::Error::New("json: end of input");
    case ScanStatus::Failed:
      return errors::Error::New(std::string("json: ") + s.message() + " at offset " + std::to_string(s.offset()));
    default: return errors::Error::New("json: unexpected end of input");
  }
}

errors::Error Decode(std::string_view body, const RecordDesc& desc, void* record) {
  RecordDecoder d(desc, record);
  d.Write(body);
  return d.Finish();
}

}  // namespace json
