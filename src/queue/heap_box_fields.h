#pragma once
// The HeapBox members of a flat record, found from the record's type alone: a record that
// crosses a ring as plain bytes is released by walking its fields, so a box added to it is
// released without anyone writing it down a second time. A flat record is an aggregate whose
// fields are scalars (numbers, flags, enums, pointers) and HeapBoxes, at most
// kMaxFlatRecordFields of them.
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "queue/heap_box.h"

namespace tw {

inline constexpr std::size_t kMaxFlatRecordFields = 16;

namespace heap_box_fields_detail {

template <class T>
inline constexpr bool kIsHeapBox = false;
template <class T>
inline constexpr bool kIsHeapBox<HeapBox<T>> = true;
template <>
inline constexpr bool kIsHeapBox<ErasedBox> = true;

// Stands in for any field type while the fields are counted; never called.
struct AnyField {
  template <class T>
  operator T() const noexcept;
};

// The number of fields: the longest brace list of stand-ins the record accepts. It is exact for
// a flat record. A nested record takes one stand-in and then fails the flat check by its type;
// an array takes one per element, so a record with one does not compile in TieFields.
template <class R, class... Fields>
consteval std::size_t CountFields() {
  if constexpr (sizeof...(Fields) > kMaxFlatRecordFields) {
    return sizeof...(Fields);
  } else if constexpr (requires { R{Fields{}..., AnyField{}}; }) {
    return CountFields<R, Fields..., AnyField>();
  } else {
    return sizeof...(Fields);
  }
}

// The record's fields as a tuple of references, in declared order.
template <class R>
constexpr auto TieFields(R& r) noexcept {
  constexpr std::size_t n = CountFields<std::remove_const_t<R>>();
  static_assert(n <= kMaxFlatRecordFields, "a flat record holds at most kMaxFlatRecordFields fields");
  if constexpr (n == 0) {
    return std::tuple<>{};
  } else if constexpr (n == 1) {
    auto& [a] = r;
    return std::tie(a);
  } else if constexpr (n == 2) {
    auto& [a, b] = r;
    return std::tie(a, b);
  } else if constexpr (n == 3) {
    auto& [a, b, c] = r;
    return std::tie(a, b, c);
  } else if constexpr (n == 4) {
    auto& [a, b, c, d] = r;
    return std::tie(a, b, c, d);
  } else if constexpr (n == 5) {
    auto& [a, b, c, d, e] = r;
    return std::tie(a, b, c, d, e);
  } else if constexpr (n == 6) {
    auto& [a, b, c, d, e, f] = r;
    return std::tie(a, b, c, d, e, f);
  } else if constexpr (n == 7) {
    auto& [a, b, c, d, e, f, g] = r;
    return std::tie(a, b, c, d, e, f, g);
  } else if constexpr (n == 8) {
    auto& [a, b, c, d, e, f, g, h] = r;
    return std::tie(a, b, c, d, e, f, g, h);
  } else if constexpr (n == 9) {
    auto& [a, b, c, d, e, f, g, h, i] = r;
    return std::tie(a, b, c, d, e, f, g, h, i);
  } else if constexpr (n == 10) {
    auto& [a, b, c, d, e, f, g, h, i, j] = r;
    return std::tie(a, b, c, d, e, f, g, h, i, j);
  } else if constexpr (n == 11) {
    auto& [a, b, c, d, e, f, g, h, i, j, k] = r;
    return std::tie(a, b, c, d, e, f, g, h, i, j, k);
  } else if constexpr (n == 12) {
    auto& [a, b, c, d, e, f, g, h, i, j, k, l] = r;
    return std::tie(a, b, c, d, e, f, g, h, i, j, k, l);
  } else if constexpr (n == 13) {
    auto& [a, b, c, d, e, f, g, h, i, j, k, l, m] = r;
    return std::tie(a, b, c, d, e, f, g, h, i, j, k, l, m);
  } else if constexpr (n == 14) {
    auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, o] = r;
    return std::tie(a, b, c, d, e, f, g, h, i, j, k, l, m, o);
  } else if constexpr (n == 15) {
    auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, o, p] = r;
    return std::tie(a, b, c, d, e, f, g, h, i, j, k, l, m, o, p);
  } else {
    auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, o, p, q] = r;
    return std::tie(a, b, c, d, e, f, g, h, i, j, k, l, m, o, p, q);
  }
}

template <class... Fields>
constexpr bool AllScalarsOrHeapBoxes(std::tuple<Fields&...>*) {
  return ((std::is_scalar_v<std::remove_cv_t<Fields>> || kIsHeapBox<std::remove_cv_t<Fields>>) && ...);
}

}  // namespace heap_box_fields_detail

// True for an aggregate whose fields are all scalars or HeapBoxes (one without fields included).
template <class R>
constexpr bool IsFlatHeapBoxRecord() {
  using namespace heap_box_fields_detail;
  if constexpr (!std::is_aggregate_v<R> || CountFields<R>() > kMaxFlatRecordFields) {
    return false;
  } else {
    using Tied = decltype(TieFields(std::declval<R&>()));
    return AllScalarsOrHeapBoxes(static_cast<Tied*>(nullptr));
  }
}

// Calls f on each field of a flat record in declared order. Any thread.
template <class R, class F>
constexpr void ForEachRecordField(R& record, F&& f) {
  static_assert(IsFlatHeapBoxRecord<std::remove_const_t<R>>(), "the record must be flat");
  std::apply([&f](auto&... field) { (f(field), ...); }, heap_box_fields_detail::TieFields(record));
}

// Frees every HeapBox of a flat record and empties it; the other fields keep their values. Only
// the record's owner may call it. Any thread.
template <class R>
void ReleaseHeapBoxes(R& record) noexcept {
  ForEachRecordField(record, [](auto& field) noexcept {
    if constexpr (heap_box_fields_detail::kIsHeapBox<std::remove_cvref_t<decltype(field)>>) field.reset();
  });
}

// As ReleaseHeapBoxes, but what the boxes hold is destroyed by the reclaimer
// (queue/off_core_reclaimer.h): for a real-time thread that must not free. Only the record's
// owner may call it.
template <class R>
void RetireHeapBoxes(R& record) noexcept {
  ForEachRecordField(record, [](auto& field) noexcept {
    if constexpr (heap_box_fields_detail::kIsHeapBox<std::remove_cvref_t<decltype(field)>>) field.retire();
  });
}

}  // namespace tw
