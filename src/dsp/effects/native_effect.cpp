/*
 * Does the work the effects share, around a block of atomic parameters that processing reads
 * without locking. setNativeParameter and LoadChunk hold the WriterLock and pass values through
 * applyParameter_, which clamps, stores and then notifies the derived class. processChunk checks
 * the host block, cuts it into pieces for processBlock_ and returns buffers the effect owns.
 * SaveChunk writes the text of getNativeStateText through a temporary file, and LoadChunk parses
 * that layout completely before it applies the first value.
 */
#include "dsp/effects/native_effect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "dsp/effects/native_state_text.h"
#include "runtime/paths.h"

namespace tw {
namespace {

// write may accept only part of the data, so the loop goes on from where it stopped; an
// interrupted call is simply repeated.
bool WriteAll(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes `text` to a new file beside `target`, syncs it, renames it over `target` and syncs the
// folder, so that the previous file survives any failure before the rename.
bool WriteFileReplacing(const std::filesystem::path& target, const std::string& text) {
  std::filesystem::path folder = target.parent_path();
  // The temporary file shares the target's folder because rename cannot cross file systems.
  // mkstemp needs the six X characters at the end.
  std::string pattern =
      (folder.empty() ? std::filesystem::path(".") : folder).string() + "/." +
      target.filename().string() + ".tmp-XXXXXX";
  // mkstemp writes the chosen name into its argument, so it needs a writable, null-terminated
  // copy, which later serves rename and unlink.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  ::fchmod(fd, static_cast<mode_t>(NewFileModeFor(target)));
  // The data must reach the disk before the rename; otherwise a crash could leave the target name
  // on an incomplete file.
  bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
  // close can report a late write error, so it is checked before the old file is replaced.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(name.data(), target.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(name.data());
    return false;
  }
  // Syncing the folder makes the rename itself durable. Failure here is not reported, as the new
  // file is already in place.
  int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

}  // namespace

uint64_t DrawNativeEffectSerial(std::atomic<uint64_t>& counter) {
  // Relaxed order is enough: the serial only has to be unique and publishes no other data.
  return counter.fetch_add(1, std::memory_order_relaxed);
}

std::string FormatStateNumber(double value) {
  char buffer[64];
  // Seventeen digits bring back the same double when read. to_chars adds no terminator, so the
  // string's length comes from result.ptr.
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value,
                              std::chars_format::general, 17);
  return std::string(buffer, result.ptr);
}

NativeEffect::WriterLock::WriterLock(NativeEffect& effect) : effect_(effect) {
  // Writers are the core thread's parameter commands and the UI thread's state restore; each
  // holds the flag for a few coefficient computations, so a short yield loop is enough.
  while (effect_.writerBusy_.test_and_set(std::memory_order_acquire)) {
    std::this_thread::yield();
  }
}

NativeEffect::WriterLock::~WriterLock() {
  // Pairs with the acquire in the constructor, so the next writer sees everything this one stored.
  effect_.writerBusy_.clear(std::memory_order_release);
}

NativeEffect::NativeEffect(PluginFactory* ownerHolder, int rateHz, int frames,
                           const NativeEffectDescriptor& descriptor, uint64_t serial)
    : IPlugin(ownerHolder, static_cast<double>(rateHz), frames),
      descriptor_(descriptor),
      effectId_(descriptor.id),
      instanceSerial_(serial),
      preparedFrames_(std::max(1, frames)) {
  // Sized for the largest host block up front, so processChunk never allocates: a block size of
  // 512 still gets 8192 frames, and one of 10000 gets 10000.
  const std::size_t capacity =
      static_cast<std::size_t>(std::max(preparedFrames_, kMaxHostFrames));
  for (auto& buffer : outputBuffers_) buffer.assign(capacity, 0.0f);
  // These pointers stay valid because the buffers are not resized after this.
  outputChannels_[0] = outputBuffers_[0].data();
  outputChannels_[1] = outputBuffers_[1].data();
  for (auto& p : params_) p.store(0.0, std::memory_order_relaxed);
  const int count = std::min(descriptor_.parameterCount, kMaxParameters);
  // Uses storeParam_ because a virtual call from this constructor would not reach the derived
  // class. Defaults are therefore not clamped and must already lie within their ranges.
  for (int i = 0; i < count; ++i) storeParam_(i, descriptor_.parameters[i].defaultValue);
  pluginType = PluginType::NATIVE;
  loaded.store(true, std::memory_order_release);
  playing.store(true, std::memory_order_release);
}

NativeEffect::~NativeEffect() = default;

bool NativeEffect::load(const std::string& path) { return path == effectId_; }

void NativeEffect::cleanup() { loaded.store(false, std::memory_order_release); }

bool NativeEffect::startProcessing() { return true; }

bool NativeEffect::transportPlay() {
  playing.store(true, std::memory_order_release);
  return true;
}

bool NativeEffect::stopProcessing() { return true; }

// Only the flag changes. processChunk looks at neither playing nor loaded, so an effect goes on
// processing for as long as it is called.
bool NativeEffect::transportStop() {
  playing.store(false, std::memory_order_release);
  return true;
}

bool NativeEffect::transportPlayAtTempo(double) { return true; }

void NativeEffect::close() { loaded.store(false, std::memory_order_release); }

bool NativeEffect::SaveChunk(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  std::ostringstream text;
  // The text is complete in memory before any file is touched.
  if (!getNativeStateText(text)) return false;
  return WriteFileReplacing(std::filesystem::path(path), text.str());
}

bool NativeEffect::CaptureProjectSnapshotBytes(std::string&) { return false; }

bool NativeEffect::setParameter(uint32_t, double) { return false; }

bool NativeEffect::supportsParameterUndo() { return false; }

void NativeEffect::LoadChunk(const char* path) {
  if (path == nullptr) return;
  std::ifstream file(path, std::ios::binary);
  if (!file) return;
  std::string text(kMaxStateFileBytes, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Trims the buffer to the bytes actually read; anything past kMaxStateFileBytes is ignored.
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.empty()) return;

  const std::size_t lineEnd = text.find('\n');
  const std::string firstLine = text.substr(0, lineEnd);
  // The whole first line must match, so even a trailing carriage return makes the file foreign.
  const bool known = firstLine == descriptor_.magic ||
                     (descriptor_.legacyMagic != nullptr && firstLine == descriptor_.legacyMagic);
  // Without a line end there are no values, and lineEnd + 1 below would wrap to 0.
  if (!known || lineEnd == std::string::npos) return;

  double values[kMaxParameters];
  const char* cursor = text.data() + lineEnd + 1;
  const char* end = text.data() + text.size();
  const int count = std::min(descriptor_.parameterCount, kMaxParameters);
  for (int i = 0; i < count; ++i) {
    // Values go into a local array first, so a bad last line leaves the effect unchanged.
    if (!ReadStateNumber(cursor, end, values[i]) || !std::isfinite(values[i])) return;
  }
  {
    // One lock covers the whole set, so no single parameter change can land in the middle.
    // Processing takes no lock and may still see part of the new set.
    WriterLock lock(*this);
    for (int i = 0; i < count; ++i) applyParameter_(i, values[i]);
  }
  // Runs after the lock is released: the flag is not recursive, so an override that called
  // setNativeParameter under it would spin forever.
  onStateLoaded_();
}

float** NativeEffect::processChunk(float** inputs, int inputChannels, int, int frames) {
  if (inputs == nullptr || inputChannels < 1 || frames < 1) return nullptr;
  // The buffers are never grown here; a block that does not fit is refused.
  if (static_cast<std::size_t>(frames) > outputBuffers_[0].size()) return nullptr;
  if (inputs[0] == nullptr || (inputChannels >= 2 && inputs[1] == nullptr)) return nullptr;
  if (descriptor_.requiresRateAtLeast1000 && sampleRate < 1000) return nullptr;
  const float* inL = inputs[0];
  const float* inR = inputChannels >= 2 ? inputs[1] : inputs[0];
  // A host block longer than the prepared size (the device block grew after the effect was
  // made) is processed in pieces rather than passed through untouched.
  for (int done = 0; done < frames;) {
    // With 512 prepared frames, a host block of 1200 runs as 512, 512 and 176.
    const int piece = std::min(preparedFrames_, frames - done);
    processBlock_(inL + done, inR + done, outputChannels_[0] + done, outputChannels_[1] + done,
                  piece);
    done += piece;
  }
  return outputChannels_;
}

const std::string& NativeEffect::getPluginPath() { return effectId_; }

const std::string& NativeEffect::getPath() { return effectId_; }

void NativeEffect::sendNoteEvent(int, int, bool, float, int) {}

void NativeEffect::sendControlChange(int, int, int, int) {}

std::string NativeEffect::getName() { return descriptor_.name; }

int64_t NativeEffect::getMainOutputChannelCount() { return 2; }

int64_t NativeEffect::getNumInputs() { return 2; }

int64_t NativeEffect::getNumOutputs() { return 2; }

double NativeEffect::getTempo() { return tempo.load(std::memory_order_acquire); }

int64_t NativeEffect::getSampleRate() { return static_cast<int64_t>(sampleRate); }

int64_t NativeEffect::getBlockSize() { return blockSize; }

int64_t NativeEffect::getSamplePosition() { return 0; }

bool NativeEffect::isEditorShown() { return false; }

void NativeEffect::UpdateWindowSize(int, int) {}

void NativeEffect::Show() {}

void NativeEffect::Hide() {}

bool NativeEffect::isEditorOpen() { return false; }

bool NativeEffect::reservedQuery41() { return false; }

bool NativeEffect::reservedQuery42() { return false; }

bool NativeEffect::reservedQuery43() { return false; }

bool NativeEffect::reservedQuery44() { return false; }

void NativeEffect::queueMidiEvent(int, int, int, int, int) {}

bool NativeEffect::isInstrument() { return false; }

bool NativeEffect::isEffect() { return true; }

bool NativeEffect::isLegacyVst2() { return false; }

uint64_t NativeEffect::getInstanceSerial() { return instanceSerial_; }

bool NativeEffect::setNativeParameter(int index, double value) {
  // NaN has to be refused here, because std::clamp would let it through to the stored value.
  if (index < 0 || index >= parameterCount() || !std::isfinite(value)) return false;
  WriterLock lock(*this);
  applyParameter_(index, value);
  return true;
}

double NativeEffect::getNativeParameter(int index) {
  if (index < 0 || index >= parameterCount()) return 0.0;
  return param(index);
}

bool NativeEffect::getNativeStateText(std::ostream& out) {
  out.precision(17);
  out << descriptor_.magic << '\n';
  const int count = std::min(descriptor_.parameterCount, kMaxParameters);
  for (int i = 0; i < count; ++i) {
    const double v = param(i);
    if (descriptor_.parameters[i].kind == NativeParamKind::Integer) {
      char buffer[32];
      auto result = std::to_chars(buffer, buffer + sizeof(buffer), static_cast<long long>(v));
      out.write(buffer, result.ptr - buffer);
    } else {
      // Formatted separately and sent with write, so the stream's locale and number flags cannot
      // alter the digits.
      const std::string number = FormatStateNumber(v);
      out.write(number.data(), static_cast<std::streamsize>(number.size()));
    }
    out << '\n';
  }
  return !out.fail() && !out.bad();
}

void NativeEffect::requestStateReset() {}

void NativeEffect::applyParameter_(int index, double value) {
  // Stored before the hook runs, so onParameterChanged_ can read the new value with param().
  storeParam_(index, clampParameter_(index, value));
  onParameterChanged_(index);
}

double NativeEffect::clampParameter_(int index, double value) const {
  const NativeParamSpec& spec = descriptor_.parameters[index];
  // Clamping comes before rounding, so a rounded parameter needs whole-number limits: a maximum of
  // 2.5 would round up to 3.
  double v = std::clamp(value, spec.minimum, spec.maximum);
  switch (spec.rounding) {
    case NativeParamRounding::TowardZero: v = std::trunc(v); break;
    case NativeParamRounding::NearestAway: v = std::round(v); break;
    case NativeParamRounding::None: break;
  }
  return v;
}

void NativeEffect::onParameterChanged_(int) {}

void NativeEffect::onStateLoaded_() {}

void NativeEffect::storeParam_(int index, double value) {
  double stored = value;
  switch (descriptor_.parameters[index].kind) {
    // Narrowing at once means readers and the state text see the same value: 0.35 is kept as
    // 0.34999999403953552.
    case NativeParamKind::Float: stored = static_cast<double>(static_cast<float>(value)); break;
    // The cast drops any fraction, and the value must fit 32 bits, which the parameter's range has
    // to ensure.
    case NativeParamKind::Integer: stored = static_cast<double>(static_cast<int32_t>(value)); break;
    case NativeParamKind::Double: break;
  }
  // Pairs with the acquire in param(): a reader that sees this value also sees what the writer
  // stored before it, which makes the order of stores meaningful.
  params_[index].store(stored, std::memory_order_release);
}

}  // namespace tw
