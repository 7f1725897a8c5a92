/*
 * Holds the data exchanged with a plug-in: messages with their attributes, note events, state
 * bytes and parameter points. The application object creates messages and attribute lists on
 * request; these and the streams are counted and delete themselves at the last release. The event
 * list and parameter records ignore counting and live as long as their owner. For parameter input,
 * clear empties the set, addParameterData finds or opens the queue for an id, addPoint fills it,
 * and getParameterData with getPoint reads it back.
 */
#include "plugin_hosts/vst3/vst3_host_objects.h"

#include <algorithm>
#include <cstring>

namespace tw::vst3 {
namespace {

// Shared lookup for objects with a single interface. Counted objects also answer FUnknown and gain
// a reference for the caller; uncounted ones answer only their own id. The result is cleared on a
// mismatch.
template <class Self>
tresult AnswerOwn(Self* self, const TUID iid, void** obj, const Uid& own, bool counted) {
  if (!obj) return kInvalidArgument;
  if (own.matches(iid) || (counted && kFUnknownIid.matches(iid))) {
    if (counted) self->addRef();
    *obj = static_cast<FUnknown*>(self);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

// `units` includes the terminator: a 128-unit buffer takes at most 127 units of text, and longer
// text is cut. With 0 units nothing is written, not even the terminator.
void CopyUtf16(const std::u16string& from, TChar* to, size_t units) {
  if (units == 0) return;
  const size_t n = std::min(from.size(), units - 1);
  std::memcpy(to, from.data(), n * sizeof(TChar));
  to[n] = 0;
}

}  // namespace

std::string Utf16ToUtf8(const char16_t* text, size_t max) {
  std::string out;
  for (size_t i = 0; i < max && text[i] != 0; ++i) {
    uint32_t c = text[i];
    // A high surrogate is joined with the low one after it, provided that still lies within `max`.
    // For D83D DE00 this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra increment
    // skips the second unit.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < max && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    // The value picks a length of one to four bytes, with six bits in each trailing byte: 0xE9
    // becomes C3 A9, 0x20AC becomes E2 82 AC, and 0x1F600 becomes F0 9F 98 80.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// ---- HostApplication ----

tresult HostApplication::queryInterface(const TUID iid, void** obj) {
  if (!obj) return kInvalidArgument;
  if (kIHostApplicationIid.matches(iid) || kFUnknownIid.matches(iid)) {
    addRef();
    *obj = static_cast<IHostApplication*>(this);
    return kResultOk;
  }
  if (kIPlugInterfaceSupportIid.matches(iid)) {
    addRef();
    *obj = static_cast<IPlugInterfaceSupport*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

uint32_t HostApplication::release() {
  const uint32_t left = refCount_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

tresult HostApplication::getName(String128 name) {
  if (!name) return kInvalidArgument;
  CopyUtf16(u"Tarnwick", name, 128);
  return kResultOk;
}

tresult HostApplication::createInstance(TUID cid, TUID iid, void** obj) {
  if (!obj) return kInvalidArgument;
  *obj = nullptr;
  // Class and interface id must name the same type. The new object's initial reference passes to
  // the caller, so none is added here.
  if (kIMessageIid.matches(cid) && kIMessageIid.matches(iid)) {
    *obj = static_cast<IMessage*>(HostMessage::create());
    return kResultOk;
  }
  if (kIAttributeListIid.matches(cid) && kIAttributeListIid.matches(iid)) {
    *obj = static_cast<IAttributeList*>(HostAttributeList::create());
    return kResultOk;
  }
  return kNoInterface;
}

tresult HostApplication::isPlugInterfaceSupported(const TUID iid) {
  static const Uid kSupported[] = {kIComponentIid,         kIAudioProcessorIid,
                                   kIEditControllerIid,    kIConnectionPointIid,
                                   kIPlugViewIid,          kIPlugViewContentScaleSupportIid,
                                   kIMidiMappingIid};
  // A fixed list, to be kept in step with the interfaces the host really uses, since a plug-in may
  // adapt to the answer.
  for (const Uid& u : kSupported) {
    if (u.matches(iid)) return kResultTrue;
  }
  return kResultFalse;
}

// ---- messages ----

tresult HostAttributeList::queryInterface(const TUID iid, void** obj) {
  return AnswerOwn(this, iid, obj, kIAttributeListIid, true);
}
uint32_t HostAttributeList::release() {
  const uint32_t left = refCount_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}
tresult HostAttributeList::setInt(AttrID id, int64_t value) {
  if (!id) return kInvalidArgument;
  // Each value type has its own map, so one id can hold an integer and a string side by side, and
  // setting one leaves the other alone.
  ints_[id] = value;
  return kResultOk;
}
tresult HostAttributeList::getInt(AttrID id, int64_t& value) {
  // A null id is turned into "not found" before the lookup, because building the std::string key
  // from null is undefined.
  auto it = id ? ints_.find(id) : ints_.end();
  if (it == ints_.end()) return kResultFalse;
  value = it->second;
  return kResultOk;
}
tresult HostAttributeList::setFloat(AttrID id, double value) {
  if (!id) return kInvalidArgument;
  floats_[id] = value;
  return kResultOk;
}
tresult HostAttributeList::getFloat(AttrID id, double& value) {
  auto it = id ? floats_.find(id) : floats_.end();
  if (it == floats_.end()) return kResultFalse;
  value = it->second;
  return kResultOk;
}
tresult HostAttributeList::setString(AttrID id, const TChar* string) {
  if (!id || !string) return kInvalidArgument;
  strings_[id] = std::u16string(string);
  return kResultOk;
}
tresult HostAttributeList::getString(AttrID id, TChar* string, uint32_t sizeInBytes) {
  auto it = id ? strings_.find(id) : strings_.end();
  if (it == strings_.end() || !string) return kResultFalse;
  // The size arrives in bytes but the copy counts units: 256 bytes are 128 units, room for 127 and
  // the terminator. Longer text is cut and still reported as kResultOk.
  CopyUtf16(it->second, string, sizeInBytes / sizeof(TChar));
  return kResultOk;
}
tresult HostAttributeList::setBinary(AttrID id, const void* data, uint32_t sizeInBytes) {
  if (!id || (!data && sizeInBytes > 0)) return kInvalidArgument;
  binaries_[id].assign(static_cast<const char*>(data), sizeInBytes);
  return kResultOk;
}
tresult HostAttributeList::getBinary(AttrID id, const void*& data, uint32_t& sizeInBytes) {
  auto it = id ? binaries_.find(id) : binaries_.end();
  if (it == binaries_.end()) return kResultFalse;
  // Hands out a pointer into the stored value, not a copy; it holds until this id is set again or
  // the list is destroyed.
  data = it->second.data();
  sizeInBytes = static_cast<uint32_t>(it->second.size());
  return kResultOk;
}

tresult HostMessage::queryInterface(const TUID iid, void** obj) {
  return AnswerOwn(this, iid, obj, kIMessageIid, true);
}
uint32_t HostMessage::release() {
  const uint32_t left = refCount_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

// ---- EventList ----

tresult EventList::queryInterface(const TUID iid, void** obj) {
  return AnswerOwn(this, iid, obj, kIEventListIid, false);
}

tresult EventList::getEvent(int32_t index, Event& e) {
  if (index < 0 || index >= count_) return kInvalidArgument;
  e = events_[static_cast<size_t>(index)];
  return kResultOk;
}

tresult EventList::addEvent(Event& e) {
  // The vector's size is the fixed capacity, and `count_` tells how much of it is in use.
  if (count_ >= static_cast<int32_t>(events_.size())) return kResultFalse;
  events_[static_cast<size_t>(count_++)] = e;
  return kResultOk;
}

// Compacts in place. Removing type 1 from types 1, 0, 1, 2 moves 0 and 2 to the front and leaves a
// count of 2. `kept` never passes `i`, so no unread event is overwritten.
void EventList::removeType(uint16_t type) {
  int32_t kept = 0;
  for (int32_t i = 0; i < count_; ++i) {
    if (events_[static_cast<size_t>(i)].type != type) events_[static_cast<size_t>(kept++)] = events_[static_cast<size_t>(i)];
  }
  count_ = kept;
}

// ---- MemoryStream ----

tresult MemoryStream::queryInterface(const TUID iid, void** obj) {
  return AnswerOwn(this, iid, obj, kIBStreamIid, true);
}

uint32_t MemoryStream::release() {
  const uint32_t left = refCount_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

tresult MemoryStream::read(void* buffer, int32_t numBytes, int32_t* numBytesRead) {
  if (numBytesRead) *numBytesRead = 0;
  if (numBytes < 0 || (!buffer && numBytes > 0)) return kInvalidArgument;
  const int64_t size = static_cast<int64_t>(bytes_.size());
  // A short read is a success: with 10 bytes, position 8 and 4 requested, 2 are copied. After a
  // seek past the end the difference is negative, and the lower bound turns it into 0.
  const int64_t n = std::max<int64_t>(0, std::min<int64_t>(numBytes, size - position_));
  if (n > 0) std::memcpy(buffer, bytes_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  if (numBytesRead) *numBytesRead = static_cast<int32_t>(n);
  return kResultOk;
}

tresult MemoryStream::write(void* buffer, int32_t numBytes, int32_t* numBytesWritten) {
  if (numBytesWritten) *numBytesWritten = 0;
  if (numBytes < 0 || (!buffer && numBytes > 0)) return kInvalidArgument;
  const size_t end = static_cast<size_t>(position_) + static_cast<size_t>(numBytes);
  // Writing inside the data overwrites it, and only the part beyond the end grows the stream.
  // After a seek to 12 in a 10-byte stream, writing 4 bytes gives 16, with bytes 10 and 11 filled
  // with zeros.
  if (end > bytes_.size()) bytes_.resize(end);
  if (numBytes > 0) std::memcpy(bytes_.data() + position_, buffer, static_cast<size_t>(numBytes));
  position_ = static_cast<int64_t>(end);
  if (numBytesWritten) *numBytesWritten = numBytes;
  return kResultOk;
}

tresult MemoryStream::seek(int64_t pos, int32_t mode, int64_t* result) {
  int64_t base = 0;
  if (mode == kIBSeekCur) {
    base = position_;
  } else if (mode == kIBSeekEnd) {
    base = static_cast<int64_t>(bytes_.size());
  } else if (mode != kIBSeekSet) {
    return kInvalidArgument;
  }
  const int64_t target = base + pos;
  // A target before the start is refused and the position stays put; one beyond the end is
  // accepted. From the end of 10 bytes, an offset of -4 leads to 6.
  if (target < 0) return kInvalidArgument;
  position_ = target;
  if (result) *result = position_;
  return kResultOk;
}

tresult MemoryStream::tell(int64_t* pos) {
  if (!pos) return kInvalidArgument;
  *pos = position_;
  return kResultOk;
}

// ---- parameter changes ----

tresult Vst3RtParamValueQueue::queryInterface(const TUID iid, void** obj) {
  return AnswerOwn(this, iid, obj, kIParamValueQueueIid, false);
}

tresult Vst3RtParamValueQueue::getPoint(int32_t index, int32_t& sampleOffset, ParamValue& value) {
  if (index < 0 || index >= count_) return kInvalidArgument;
  sampleOffset = points_[index].offset;
  value = points_[index].value;
  return kResultOk;
}

tresult Vst3RtParamValueQueue::addPoint(int32_t sampleOffset, ParamValue value, int32_t& index) {
  value = std::clamp(value, 0.0, 1.0);
  if (count_ < kMaxPoints) {
    points_[count_] = {sampleOffset, value};
    index = count_++;
  } else {
    // When full, the last point is replaced, so the queue still ends on the newest value.
    points_[kMaxPoints - 1] = {sampleOffset, value};
    index = kMaxPoints - 1;
  }
  return kResultOk;
}

tresult Vst3RtParameterChanges::queryInterface(const TUID iid, void** obj) {
  return AnswerOwn(this, iid, obj, kIParameterChangesIid, false);
}

IParamValueQueue* Vst3RtParameterChanges::getParameterData(int32_t index) {
  if (index < 0 || index >= count_) return nullptr;
  return &queues_[index];
}

// Filling with 0xFF bytes makes each int8_t entry -1, the mark of a free slot.
Vst3RtParameterChanges::Vst3RtParameterChanges() { std::memset(index_, -1, sizeof index_); }

void Vst3RtParameterChanges::clear() {
  // Slots are filled only when a queue is added, so a count of 0 means the index is already blank.
  // Old points stay in the queues until addParameterData resets a queue for its next id.
  if (count_ > 0) std::memset(index_, -1, sizeof index_);
  count_ = 0;
}

IParamValueQueue* Vst3RtParameterChanges::addParameterData(const ParamID& id, int32_t& index) {
  // The shift leaves a slot from 0 to 127; id 1 starts at 79 and id 2 at 30.
  uint32_t slot = (id * 2654435761u) >> 25;  // 7 bits
  // Probes onward from the hashed slot, wrapping from 127 to 0. Entries are never removed singly,
  // so a free slot proves the id is absent. At most 64 of the 128 slots are filled, so the loop
  // ends.
  for (;;) {
    const int8_t at = index_[slot];
    if (at < 0) break;
    if (queues_[at].getParameterId() == id) {
      index = at;
      return &queues_[at];
    }
    slot = (slot + 1) & (kIndexSlots - 1);
  }
  // Checked after the search, so ids that already have a queue are still found when all 64 are
  // taken; only a new id gets null and index -1.
  if (count_ >= kMaxQueues) {
    index = -1;
    return nullptr;
  }
  queues_[count_].reset(id);
  // Queue numbers run from 0 to 63, so they fit int8_t and cannot be mistaken for the negative
  // free mark.
  index_[slot] = static_cast<int8_t>(count_);
  index = count_++;
  return &queues_[index];
}

}  // namespace tw::vst3
