/*
 * Gives the plug-in interface its default behaviour, which a subclass overrides where it has
 * something real to offer. Most defaults refuse or do nothing, while the loaded, playing and owner
 * state lives in fields that can be read from other threads without a lock.
 */
#include "plugin_api/iplugin.h"

#include <mutex>

namespace tw {

const char* PluginTypeName(PluginType type) {
  switch (type) {
    case PluginType::VST2: return "VST2";
    case PluginType::VST3: return "VST3";
    case PluginType::NATIVE: return "NATIVE";
    case PluginType::UNKNOWN: break;
  }
  return "UNKNOWN";
}

// A rate of 44100.7 is stored as 44100. NaN fails both comparisons and so gives 0, and the upper
// bound stays below 2^64, about 1.845e19.
IPlugin::IPlugin(PluginFactory* ownerHolder, double rate, int frames)
    : ownerLink_(PluginOwnerLinkFor(ownerHolder)),
      // A negative or non-finite rate cannot be truncated into an unsigned value; keep 0 then.
      sampleRate(rate >= 0.0 && rate < 1.8e19 ? static_cast<uint64_t>(rate) : 0),
      blockSize(frames) {}

PluginFactory* IPlugin::getOwner() const {
  // The local shared pointer keeps the link alive while its holder is read, even if setOwner
  // publishes another meanwhile.
  const std::shared_ptr<const PluginOwnerLink> link = ownerLink_.load();
  return link ? link->holder() : nullptr;
}

void IPlugin::setOwner(PluginFactory* holder) {
  // The link is fetched before locking, so the mutex covers only the publish.
  std::shared_ptr<const PluginOwnerLink> link = PluginOwnerLinkFor(holder);
  std::lock_guard lock(ownerWriters_);
  ownerLink_.publish(std::move(link));
}

IPlugin::~IPlugin() = default;

void IPlugin::OnEditorIdle() {}

int64_t IPlugin::getLatencySamples() { return pluginType == PluginType::NATIVE ? 0 : -1; }

bool IPlugin::isLatencyRefreshPending() { return false; }

void IPlugin::refreshLatency() {}

int64_t IPlugin::getReportedLatency() {
  // Both calls are virtual, so a subclass that overrides either one changes this result too.
  return isLatencyRefreshPending() ? -1 : getLatencySamples();
}

void IPlugin::reservedNoOp8() {}

bool IPlugin::transportPlayAtTempo(double) { return true; }

bool IPlugin::CaptureProjectSnapshotBytes(std::string&) { return false; }

bool IPlugin::setParameter(uint32_t, double) { return false; }

bool IPlugin::supportsParameterUndo() { return false; }

void IPlugin::setEditorHostRecord(const EditorHostRecord& record) { editorHost = record; }

EditorHostRecord IPlugin::getEditorHostRecord() { return editorHost; }

bool IPlugin::isInstrument() { return false; }

bool IPlugin::isEffect() { return false; }

bool IPlugin::isLoaded() { return loaded.load(std::memory_order_acquire); }

// The release store pairs with the acquire load in isLoaded: a thread that sees true also sees
// what was written before it.
void IPlugin::setLoaded(bool value) { loaded.store(value, std::memory_order_release); }

PluginType IPlugin::getPluginType() { return pluginType; }

bool IPlugin::isTransportPlaying() { return playing.load(std::memory_order_acquire); }

uint64_t IPlugin::getInstanceSerial() { return 0; }

bool IPlugin::setNativeParameter(int, double) { return false; }

double IPlugin::getNativeParameter(int) { return 0.0; }

bool IPlugin::getNativeStateText(std::ostream&) { return false; }

}  // namespace tw
