#include "queue/heap_box_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tw {
namespace {

// Sixteen fields, the most a flat record may have, with boxes first, in the middle and last.
struct HeapBoxFieldsWidest {
  HeapBox<std::string> first;
  int32_t a = 0;
  float b = 0;
  double c = 0;
  uint8_t d = 0;
  bool e = false;
  const void* f = nullptr;
  HeapBox<std::vector<int32_t>> middle;
  int64_t g = 0;
  uint16_t h = 0;
  int32_t i = 0;
  int32_t j = 0;
  int32_t k = 0;
  int32_t l = 0;
  int32_t m = 0;
  HeapBox<std::string> last;
};

struct HeapBoxFieldsEmpty {};

struct HeapBoxFieldsNested {
  int32_t id = 0;
  HeapBoxFieldsEmpty inner;
};

struct HeapBoxFieldsWithString {
  std::string text;
};

// Seventeen stand-ins fit, one for each element of the array.
struct HeapBoxFieldsTooWide {
  int32_t v[17];
};

static_assert(IsFlatHeapBoxRecord<HeapBoxFieldsWidest>());
static_assert(IsFlatHeapBoxRecord<HeapBoxFieldsEmpty>());
static_assert(!IsFlatHeapBoxRecord<HeapBoxFieldsNested>(), "a nested record could hide a box");
static_assert(!IsFlatHeapBoxRecord<HeapBoxFieldsWithString>());
static_assert(!IsFlatHeapBoxRecord<HeapBoxFieldsTooWide>());

TEST(HeapBoxFieldsTest, ReleaseEmptiesEveryBoxWhereverItStandsAndKeepsTheRest) {
  HeapBoxFieldsWidest record;
  record.first = HeapBox<std::string>::make("first");
  record.middle = HeapBox<std::vector<int32_t>>::make(std::vector<int32_t>(64, 7));
  record.last = HeapBox<std::string>::make("last");
  record.a = 1;
  record.m = 13;
  // The leak checker of the sanitizer build fails this test if a box stays allocated.
  ReleaseHeapBoxes(record);
  EXPECT_FALSE(record.first);
  EXPECT_FALSE(record.middle);
  EXPECT_FALSE(record.last);
  EXPECT_EQ(record.a, 1);
  EXPECT_EQ(record.m, 13);
  ReleaseHeapBoxes(record);  // empty boxes stay empty

  HeapBoxFieldsEmpty empty;
  ReleaseHeapBoxes(empty);
}

TEST(HeapBoxFieldsTest, FieldsAreVisitedOnceEachInDeclaredOrder) {
  HeapBoxFieldsWidest record;
  std::vector<const void*> seen;
  ForEachRecordField(record, [&seen](auto& field) { seen.push_back(&field); });
  const std::vector<const void*> expected = {
      &record.first, &record.a, &record.b, &record.c, &record.d, &record.e, &record.f, &record.middle,
      &record.g,     &record.h, &record.i, &record.j, &record.k, &record.l, &record.m, &record.last};
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace tw
