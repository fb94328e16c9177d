// A record's JSON shape as data: one table of fields per record type drives
// both the streaming decoder and the writer, so the two cannot disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

}  // namespace detail

template <auto M>
constexpr FieldDesc Text(std::string_view key, bool omitEmpty = false) {
  return {key, FieldKind::Text, omitEmpty, &detail::at<M>, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

template <auto M>
constexpr FieldDesc Int(std::string_view key, bool omitEmpty = false) {
  return {key, FieldKind::Int, omitEmpty, &detail::at<M>, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

template <auto M>
constexpr FieldDesc Double(std::string_view key, bool omitEmpty = false) {
  return {key, FieldKind::Double, omitEmpty, &detail::at<M>, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

template <auto M>
constexpr FieldDesc Record(std::string_view key, const RecordDesc* desc) {
  return {key, FieldKind::Record, false, &detail::at<M>, desc, nullptr, nullptr, nullptr, nullptr, nullptr};
}

template <auto M>
constexpr FieldDesc ListOf(std::string_view key, const RecordDesc* element) {
  using Ops = detail::ListOps<typename detail::MemberOf<decltype(M)>::Value::value_type::value_type>;
  return {key,        FieldKind::List, false,     &detail::at<M>, element,
          &Ops::append, &Ops::reset,   &Ops::size, &Ops::element, &Ops::present};
}

}  // namespace json
