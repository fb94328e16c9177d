// A record's JSON shape as data: one table of fields per record type drives
// both the streaming decoder and the writer, so the two cannot disagree.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace json {

// A list field: absent (key missing or null) differs from present and empty
// only in JSON output.
template <class T>
using List = std::optional<std::vector<T>>;

enum class FieldKind { Text, Int, Double, Record, List };

struct RecordDesc;

struct FieldDesc {
  std::string_view key;
  FieldKind kind;
  bool omitEmpty;
  void* (*at)(void* record);  // the member inside a record
  const RecordDesc* record;   // Record, and the element of a List
  // List only.
  void* (*append)(void* list);  // adds a zero element and returns it
  void (*reset)(void* list, bool present);
  std::size_t (*size)(const void* list);
  const void* (*element)(const void* list, std::size_t i);
  bool (*present)(const void* list);
  // For Describes(): the record the field belongs to and the record it
  // holds (Record, and the element of a List), each named by its Clear, and
  // the field's place among the record's members.
  void (*owner)(void* record) = nullptr;
  void (*holds)(void* record) = nullptr;
  std::size_t member = 0;

  const void* at_const(const void* record) const { return at(const_cast<void*>(record)); }
};

struct RecordDesc {
  std::string_view name;
  std::span<const FieldDesc> fields;
  void (*clear)(void* record);  // back to the zero value
};

template <class T>
void Clear(void* record) {
  *static_cast<T*>(record) = T{};
}

namespace detail {

template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Owner = C;
  using Value = V;
};

template <auto M>
void* at(void* r) {
  using Owner = typename MemberOf<decltype(M)>::Owner;
  return &(static_cast<Owner*>(r)->*M);
}

template <class T>
struct ListOps {
  static List<T>& of(void* l) { return *static_cast<List<T>*>(l); }
  static const List<T>& of(const void* l) { return *static_cast<const List<T>*>(l); }
  static void* append(void* l) {
    auto& list = of(l);
    if (!list) list.emplace();
    return &list->emplace_back();
  }
  static void reset(void* l, bool present) {
    auto& list = of(l);
    if (present) {
      list.emplace();
    } else {
      list.reset();
    }
  }
  static std::size_t size(const void* l) { return of(l) ? of(l)->size() : 0; }
  static const void* element(const void* l, std::size_t i) { return &(*of(l))[i]; }
  static bool present(const void* l) { return of(l).has_value(); }
};

// The number of members of an aggregate: the most initialisers it takes.
struct AnyValue {
  template <class T>
  operator T() const;
};
template <class T, class... A>
constexpr std::size_t memberCount() {
  if constexpr (requires { T{A{}..., AnyValue{}}; }) {
    return memberCount<T, A..., AnyValue>();
  } else {
    return sizeof...(A);
  }
}

inline constexpr std::size_t kNoMember = ~std::size_t{0};

template <class P, class... M>
constexpr std::size_t indexAmong(const P* p, const M&... members) {
  std::size_t i = 0, found = kNoMember;
  ((found = static_cast<const void*>(p) == static_cast<const void*>(&members) ? i : found, ++i), ...);
  return found;
}

// One object per record type whose members' addresses are compared below.
// A static one and not a local: only its addresses are used, so the
// comparison is a constant expression even where the compiler cannot make a
// record (its strings) at compile time.
template <class T>
inline const T kSample{};

// Where member M stands in its record's declaration, counted from 0.
template <auto M>
constexpr std::size_t memberIndex() {
  using T = typename MemberOf<decltype(M)>::Owner;
  static_assert(memberCount<T>() <= 8, "records of more than 8 members: extend memberIndex");
  const T& t = kSample<T>;
  const auto* p = &(t.*M);
  if constexpr (memberCount<T>() == 1) {
    auto& [a] = t;
    return indexAmong(p, a);
  } else if constexpr (memberCount<T>() == 2) {
    auto& [a, b] = t;
    return indexAmong(p, a, b);
  } else if constexpr (memberCount<T>() == 3) {
    auto& [a, b, c] = t;
    return indexAmong(p, a, b, c);
  } else if constexpr (memberCount<T>() == 4) {
    auto& [a, b, c, d] = t;
    return indexAmong(p, a, b, c, d);
  } else if constexpr (memberCount<T>() == 5) {
    auto& [a, b, c, d, e] = t;
    return indexAmong(p, a, b, c, d, e);
  } else if constexpr (memberCount<T>() == 6) {
    auto& [a, b, c, d, e, f] = t;
    return indexAmong(p, a, b, c, d, e, f);
  } else if constexpr (memberCount<T>() == 7) {
    auto& [a, b, c, d, e, f, g] = t;
    return indexAmong(p, a, b, c, d, e, f, g);
  } else {
    auto& [a, b, c, d, e, f, g, h] = t;
    return indexAmong(p, a, b, c, d, e, f, g, h);
  }
}

template <auto M>
using ValueOf = typename MemberOf<decltype(M)>::Value;

template <auto M>
constexpr FieldDesc field(std::string_view key, FieldKind kind, bool omitEmpty, const RecordDesc* record,
                          void (*holds)(void*)) {
  using Owner = typename MemberOf<decltype(M)>::Owner;
  FieldDesc f{key, kind, omitEmpty, &at<M>, record, nullptr, nullptr, nullptr, nullptr, nullptr};
  f.owner = &Clear<Owner>;
  f.holds = holds;
  f.member = memberIndex<M>();
  return f;
}

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};


}  // namespace detail

// The builders take only a member of the matching type.
template <auto M>
  requires std::same_as<detail::ValueOf<M>, std::string>
constexpr FieldDesc Text(std::string_view key, bool omitEmpty = false) {
  return detail::field<M>(key, FieldKind::Text, omitEmpty, nullptr, nullptr);
}

template <auto M>
  requires std::same_as<detail::ValueOf<M>, std::int64_t>
constexpr FieldDesc Int(std::string_view key, bool omitEmpty = false) {
  return detail::field<M>(key, FieldKind::Int, omitEmpty, nullptr, nullptr);
}

template <auto M>
  requires std::same_as<detail::ValueOf<M>, double>
constexpr FieldDesc Double(std::string_view key, bool omitEmpty = false) {
  return detail::field<M>(key, FieldKind::Double, omitEmpty, nullptr, nullptr);
}

template <auto M>
  requires std::is_aggregate_v<detail::ValueOf<M>>
constexpr FieldDesc Record(std::string_view key, const RecordDesc* desc) {
  return detail::field<M>(key, FieldKind::Record, false, desc, &Clear<detail::ValueOf<M>>);
}

template <auto M>
  requires detail::IsList<detail::ValueOf<M>>::value
constexpr FieldDesc ListOf(std::string_view key, const RecordDesc* element) {
  using Element = typename detail::ValueOf<M>::value_type::value_type;
  using Ops = detail::ListOps<Element>;
  FieldDesc f = detail::field<M>(key, FieldKind::List, false, element, &Clear<Element>);
  f.append = &Ops::append;
  f.reset = &Ops::reset;
  f.size = &Ops::size;
  f.element = &Ops::element;
  f.present = &Ops::present;
  return f;
}

// Whether desc describes T: one field per member of T, in the order of
// declaration, and each nested record described by a table of its own type.
// Each table is checked where it is defined, with a static_assert.
template <class T>
constexpr bool Describes(const RecordDesc& desc) {
  if (desc.clear != &Clear<T> || desc.fields.size() != detail::memberCount<T>()) return false;
  for (std::size_t i = 0; i < desc.fields.size(); ++i) {
    const FieldDesc& f = desc.fields[i];
    if (f.owner != &Clear<T> || f.member != i) return false;
    const bool nested = f.kind == FieldKind::Record || f.kind == FieldKind::List;
    if (nested && (f.record == nullptr || f.record->clear != f.holds)) return false;
  }
  return true;
}

}  // namespace json
