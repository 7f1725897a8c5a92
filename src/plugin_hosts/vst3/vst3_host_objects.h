#pragma once
// The host's own implementations of the small VST3 objects a plug-in is handed: the host
// application (with its interface-support query and message objects), the event list, the
// in-memory stream and the preallocated parameter-change records of the block path; plus a
// counted interface pointer.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "plugin_hosts/vst3/vst3_abi.h"

namespace tw::vst3 {

// Holds one counted reference to an interface. Adopting takes over a reference the caller
// already owns; sharing adds one.
template <class T>
class IPtr {
 public:
  IPtr() = default;
  static IPtr adopt(T* p) {
    IPtr r;
    r.p_ = p;
    return r;
  }
  static IPtr share(T* p) {
    if (p) p->addRef();
    return adopt(p);
  }
  IPtr(const IPtr& o) : p_(o.p_) {
    if (p_) p_->addRef();
  }
  IPtr(IPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  IPtr& operator=(IPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~IPtr() { reset(); }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->release();
  }
  // Forgets the reference without releasing it (used only where releasing could run code
  // under a call still inside the plug-in).
  void leak() { p_ = nullptr; }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Asks `from` for the interface `iid`; empty when it does not answer.
template <class T>
IPtr<T> QueryAs(FUnknown* from, const Uid& iid) {
  if (!from) return {};
  UidBytes bytes(iid);
  void* obj = nullptr;
  if (from->queryInterface(bytes.bytes, &obj) != kResultOk || !obj) return {};
  return IPtr<T>::adopt(static_cast<T*>(obj));
}

// The host context given to initialize(). Answers IHostApplication and IPlugInterfaceSupport,
// names itself "Tarnwick", and creates IMessage and IAttributeList objects on request.
class HostApplication final : public IHostApplication, public IPlugInterfaceSupport {
 public:
  // Returns a new object holding one reference.
  static HostApplication* create() { return new HostApplication(); }

  tresult queryInterface(const TUID iid, void** obj) override;
  uint32_t addRef() override { return refCount_.fetch_add(1) + 1; }
  uint32_t release() override;
  tresult getName(String128 name) override;
  tresult createInstance(TUID cid, TUID iid, void** obj) override;
  tresult isPlugInterfaceSupported(const TUID iid) override;

 private:
  HostApplication() = default;
  ~HostApplication() = default;
  std::atomic<uint32_t> refCount_{1};
};

// Attribute list behind a host message.
class HostAttributeList final : public IAttributeList {
 public:
  static HostAttributeList* create() { return new HostAttributeList(); }
  tresult queryInterface(const TUID iid, void** obj) override;
  uint32_t addRef() override { return refCount_.fetch_add(1) + 1; }
  uint32_t release() override;
  tresult setInt(AttrID id, int64_t value) override;
  tresult getInt(AttrID id, int64_t& value) override;
  tresult setFloat(AttrID id, double value) override;
  tresult getFloat(AttrID id, double& value) override;
  tresult setString(AttrID id, const TChar* string) override;
  tresult getString(AttrID id, TChar* string, uint32_t sizeInBytes) override;
  tresult setBinary(AttrID id, const void* data, uint32_t sizeInBytes) override;
  tresult getBinary(AttrID id, const void*& data, uint32_t& sizeInBytes) override;

 private:
  HostAttributeList() = default;
  ~HostAttributeList() = default;
  std::atomic<uint32_t> refCount_{1};
  std::map<std::string, int64_t> ints_;
  std::map<std::string, double> floats_;
  std::map<std::string, std::u16string> strings_;
  std::map<std::string, std::string> binaries_;
};

class HostMessage final : public IMessage {
 public:
  static HostMessage* create() { return new HostMessage(); }
  tresult queryInterface(const TUID iid, void** obj) override;
  uint32_t addRef() override { return refCount_.fetch_add(1) + 1; }
  uint32_t release() override;
  FIDString getMessageID() override { return id_.c_str(); }
  void setMessageID(FIDString id) override { id_ = id ? id : ""; }
  IAttributeList* getAttributes() override { return attributes_.get(); }

 private:
  HostMessage() : attributes_(IPtr<IAttributeList>::adopt(HostAttributeList::create())) {}
  ~HostMessage() = default;
  std::atomic<uint32_t> refCount_{1};
  std::string id_;
  IPtr<IAttributeList> attributes_;
};

// Event list of a fixed capacity, owned by its plug-in and never counted: addRef and release
// return 1. Adding to a full list fails with kResultFalse. Never allocates after construction.
class EventList final : public IEventList {
 public:
  explicit EventList(int32_t capacity) : events_(static_cast<size_t>(capacity)) {}
  tresult queryInterface(const TUID iid, void** obj) override;
  uint32_t addRef() override { return 1; }
  uint32_t release() override { return 1; }
  int32_t getEventCount() override { return count_; }
  tresult getEvent(int32_t index, Event& e) override;
  tresult addEvent(Event& e) override;
  void clear() { count_ = 0; }
  // Drops every event of the given type; the others keep their order.
  void removeType(uint16_t type);
  const Event& at(int32_t index) const { return events_[static_cast<size_t>(index)]; }

 private:
  std::vector<Event> events_;
  int32_t count_ = 0;
};

// Growable in-memory stream. Created with one reference; the creator releases it.
class MemoryStream final : public IBStream {
 public:
  static MemoryStream* create() { return new MemoryStream(); }
  static MemoryStream* createOver(const char* data, size_t size) {
    auto* s = new MemoryStream();
    s->bytes_.assign(data, size);
    return s;
  }
  tresult queryInterface(const TUID iid, void** obj) override;
  uint32_t addRef() override { return refCount_.fetch_add(1) + 1; }
  uint32_t release() override;
  tresult read(void* buffer, int32_t numBytes, int32_t* numBytesRead) override;
  tresult write(void* buffer, int32_t numBytes, int32_t* numBytesWritten) override;
  tresult seek(int64_t pos, int32_t mode, int64_t* result) override;
  tresult tell(int64_t* pos) override;
  const std::string& bytes() const { return bytes_; }

 private:
  MemoryStream() = default;
  ~MemoryStream() = default;
  std::atomic<uint32_t> refCount_{1};
  std::string bytes_;
  int64_t position_ = 0;
};

// One parameter's points within a block; never counted or freed by the plug-in.
class Vst3RtParamValueQueue final : public IParamValueQueue {
 public:
  static constexpr int32_t kMaxPoints = 8;
  tresult queryInterface(const TUID iid, void** obj) override;
  uint32_t addRef() override { return 1; }
  uint32_t release() override { return 1; }
  ParamID getParameterId() override { return id_; }
  int32_t getPointCount() override { return count_; }
  tresult getPoint(int32_t index, int32_t& sampleOffset, ParamValue& value) override;
  // Values are clamped to 0..1; a ninth point overwrites the eighth.
  tresult addPoint(int32_t sampleOffset, ParamValue value, int32_t& index) override;
  void reset(ParamID id) {
    id_ = id;
    count_ = 0;
  }

 private:
  struct Point {
    int32_t offset;
    double value;
  };
  ParamID id_ = 0;
  int32_t count_ = 0;
  Point points_[kMaxPoints]{};
};

// The block's parameter input: up to 64 queues, all allocated with the object.
class Vst3RtParameterChanges final : public IParameterChanges {
 public:
  static constexpr int32_t kMaxQueues = 64;
  tresult queryInterface(const TUID iid, void** obj) override;
  uint32_t addRef() override { return 1; }
  uint32_t release() override { return 1; }
  int32_t getParameterCount() override { return count_; }
  IParamValueQueue* getParameterData(int32_t index) override;
  IParamValueQueue* addParameterData(const ParamID& id, int32_t& index) override;
  void clear();

 private:
  // Open-addressing index from parameter id to queue, so that a block with many changes finds
  // each queue without walking the ones in use.
  static constexpr int kIndexSlots = 128;
  int32_t count_ = 0;
  int8_t index_[kIndexSlots];
  Vst3RtParamValueQueue queues_[kMaxQueues];

 public:
  Vst3RtParameterChanges();
};

// Converts a UTF-16 text of at most `max` units (stopping at a terminator) to UTF-8.
std::string Utf16ToUtf8(const char16_t* text, size_t max);

}  // namespace tw::vst3
