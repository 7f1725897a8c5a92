/*
 * Builds a plug-in record in two stages and collects log lines for the caller instead of writing
 * them. The module's class list gives the names and categories, and that alone makes the record
 * valid. A component is then created and initialised just to count its buses; if this fails, a log
 * line is added and the record stays valid with the counts it came with. The synth and MIDI flags
 * are worked out last, from whatever has been gathered.
 */
#include "plugin_hosts/vst3/vst3_probe.h"

#include <cctype>
#include <cstring>
#include <exception>
#include <filesystem>

#include "plugin_hosts/vst3/vst3_host_objects.h"
#include "plugin_hosts/vst3/vst3_module.h"

namespace tw {

using namespace vst3;

// The static keeps the reference from `create`, so the object outlives every caller. Each caller
// must release the extra reference it gets here.
FUnknown* GetScanHostContext() {
  static HostApplication* context = HostApplication::create();
  context->addRef();
  return static_cast<IHostApplication*>(context);
}

namespace {

// Empty pieces are kept: "Fx|Delay" gives two entries, "Fx|" gives "Fx" and an empty one. Empty
// text gives an empty list, not a list holding one empty string.
std::vector<std::string> SplitBars(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t bar = text.find('|', start);
    out.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

void ReadBusCounts(IComponent* component, PluginInfo& info) {
  if (!component) return;
  // A plug-in may answer with a negative number; it is recorded as 0.
  auto count = [&](MediaType t, BusDirection d) { return std::max(0, component->getBusCount(t, d)); };
  info.audioInputCount = count(kAudio, kInput);
  info.audioOutputCount = count(kAudio, kOutput);
  info.eventInputCount = count(kEvent, kInput);
  info.eventOutputCount = count(kEvent, kOutput);
}

}  // namespace

Vst3ProbeOutcome ProbeVst3Module(const std::string& path, PluginInfo info) {
  Vst3ProbeOutcome out;
  std::string ext = std::filesystem::path(path).extension().string();
  // Lower-casing makes ".DLL" match the test below too. The unsigned char cast is needed because
  // `tolower` is undefined for negative values.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".dll") {
    out.log.push_back("VST2 support disabled. Skipping plugin metadata load: " + path);
    out.record = info;
    return out;
  }
  try {
    std::string error;
    std::shared_ptr<Module> module = Module::Load(path, error);
    if (!module) {
      out.record = info;
      return out;
    }
    const std::vector<ClassInfo> classes = module->classInfos();
    if (classes.empty()) {
      out.log.push_back("No classes found in VST3 plugin.");
      out.record = info;
      return out;
    }
    // The first class is the fallback, and the first audio class replaces it. `chosen` points into
    // `classes`, which must stay unchanged while it is used.
    const ClassInfo* chosen = &classes.front();
    for (const ClassInfo& c : classes) {
      if (c.category == kVstAudioEffectClass) {
        chosen = &c;
        break;
      }
    }
    info.isValid = true;
    info.type = "VST3";
    info.name = chosen->name;
    info.nameShown = info.name;
    info.vendor = chosen->vendor;
    // A class without a vendor of its own is the factory's.
    if (info.vendor.empty() && module->factory()) {
      PFactoryInfo factoryInfo{};
      if (module->factory()->getFactoryInfo(&factoryInfo) == kResultOk) {
        // The vendor field is a fixed array that may be filled without a terminator, so the length
        // is bounded by its size.
        info.vendor.assign(factoryInfo.vendor, strnlen(factoryInfo.vendor, sizeof factoryInfo.vendor));
      }
    }
    info.category = chosen->category;
    info.vst_version = chosen->version;
    info.subcategories = SplitBars(chosen->subCategories);
    info.subcategory = chosen->subCategories;
    info.classFlags = std::to_string(chosen->classFlags);
    try {
      FUnknown* created = module->createInstance(chosen->cid, kIComponentIid);
      // Declared inside the inner block so that it lets go of the component before `module`, whose
      // code the component runs, goes away.
      IPtr<IComponent> component;
      if (created) {
        component = QueryAs<IComponent>(created, kIComponentIid);
        // Gives up the creation reference whether or not the query found an IComponent.
        created->release();
      }
      if (!component) {
        out.log.push_back("VST3 scan component creation failed for: " + info.name);
      } else {
        FUnknown* context = GetScanHostContext();
        const tresult r = component->initialize(context);
        context->release();
        // `terminate` is called only after a successful `initialize`, and the buses are counted
        // between the two.
        if (r != kResultOk) {
          out.log.push_back("VST3 scan component initialize failed for: " + info.name);
        } else {
          ReadBusCounts(component.get(), info);
          try {
            // Has its own handler, so a throw here is logged as a terminate failure and the counts
            // already read are kept.
            component->terminate();
          } catch (...) {
            out.log.push_back("VST3 scan terminate failed for: " + info.name);
          }
        }
      }
    } catch (const std::exception& e) {
      out.log.push_back("VST3 scan bus metadata failed for " + info.name + ": " + e.what());
    } catch (...) {
      out.log.push_back("VST3 scan bus metadata failed with unknown exception for " + info.name);
    }
    // Must follow the subcategories and bus counts, and runs even if the component could not be
    // created.
    updateSynthAndMidiFlags(info);
    out.log.push_back("VST3 Plugin loaded successfully: " + info.name +
                      " | subcategories=" + info.subcategory +
                      " | audioIn=" + std::to_string(info.audioInputCount) +
                      " | audioOut=" + std::to_string(info.audioOutputCount) +
                      " | eventIn=" + std::to_string(info.eventInputCount) +
                      " | isSynth=" + (info.isSynth ? "1" : "0") +
                      " | supportsMIDI=" + (info.supportsMIDI ? "1" : "0"));
  } catch (const std::exception& e) {
    out.log.push_back(std::string("VST3 loading failed: ") + e.what());
  }
  out.record = info;
  return out;
}

}  // namespace tw
