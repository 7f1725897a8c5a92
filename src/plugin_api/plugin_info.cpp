#include "plugin_api/plugin_info.h"

#include <algorithm>
#include <cctype>

namespace tw {

nlohmann::json PluginInfoToJson(const PluginInfo& p) {
  nlohmann::json j = nlohmann::json::object();
  j["architecture"] = p.architecture;
  j["audioInputCount"] = p.audioInputCount;
  j["audioOutputCount"] = p.audioOutputCount;
  j["category"] = p.category;
  j["classFlags"] = p.classFlags;
  j["enabled"] = p.enabled;
  j["eventInputCount"] = p.eventInputCount;
  j["eventOutputCount"] = p.eventOutputCount;
  j["fileSize"] = p.fileSize;
  j["hasSideChain"] = p.hasSideChain;
  j["id"] = p.id;
  j["isBundle"] = p.isBundle;
  j["isExtractedFromShell"] = p.isExtractedFromShell;
  j["isSynth"] = p.isSynth;
  j["isValid"] = p.isValid;
  j["lastModified"] = p.lastModified;
  j["name"] = p.name;
  j["nameShown"] = p.nameShown;
  j["numParameters"] = p.numParameters;
  j["numPrograms"] = p.numPrograms;
  j["path"] = p.path;
  j["subcategories"] = p.subcategories;
  j["subcategory"] = p.subcategory;
  j["supportsMIDI"] = p.supportsMIDI;
  j["type"] = p.type;
  j["vendor"] = p.vendor;
  j["vst_version"] = p.vst_version;
  return j;
}

PluginInfo PluginInfoFromJson(const nlohmann::json& e) {
  PluginInfo p;
  p.id = e.value("id", -1);
  p.isValid = e.value("isValid", false);
  p.enabled = e.value("enabled", true);
  p.path = e.value("path", std::string());
  p.name = e.value("name", std::string());
  p.nameShown = e.value("nameShown", p.name);
  p.category = e.value("category", std::string());
  p.vst_version = e.value("vst_version", std::string());
  if (e.contains("subcategories") && e["subcategories"].is_array()) {
    p.subcategories = e["subcategories"].get<std::vector<std::string>>();
  }
  p.subcategory = e.value("subcategory", std::string());
  p.type = e.value("type", std::string());
  p.vendor = e.value("vendor", std::string());
  p.classFlags = e.value("classFlags", std::string());
  p.fileSize = e.value("fileSize", uint64_t{0});
  p.isSynth = e.value("isSynth", false);
  p.supportsMIDI = e.value("supportsMIDI", false);
  p.audioInputCount = e.value("audioInputCount", 0);
  p.audioOutputCount = e.value("audioOutputCount", 0);
  p.eventInputCount = e.value("eventInputCount", 0);
  p.eventOutputCount = e.value("eventOutputCount", 0);
  p.numParameters = e.value("numParameters", -1);
  p.numPrograms = e.value("numPrograms", -1);
  p.architecture = e.value("architecture", std::string());
  p.hasSideChain = e.value("hasSideChain", false);
  p.lastModified = e.value("lastModified", uint64_t{0});
  p.isExtractedFromShell = e.value("isExtractedFromShell", true);
  p.isBundle = e.value("isBundle", false);
  return p;
}

bool containsIgnoreCase(const std::string& text, const std::string& word) {
  if (word.empty() || text.size() < word.size()) return false;
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(text).find(lower(word)) != std::string::npos;
}

std::string buildClassificationText(const PluginInfo& info) {
  std::string text = info.category + " " + info.subcategory + " " + info.name + " " +
                     info.nameShown + " " + info.path;
  for (const auto& s : info.subcategories) text += " " + s;
  return text;
}

void updateSynthAndMidiFlags(PluginInfo& info) {
  const std::string text = buildClassificationText(info);
  const bool found = containsIgnoreCase(text, "instrument") || containsIgnoreCase(text, "synth") ||
                     containsIgnoreCase(text, "generator");
  info.isSynth = info.isSynth || found;
  if (!info.supportsMIDI) {
    info.supportsMIDI =
        info.isSynth || info.eventInputCount > 0 || containsIgnoreCase(text, "midi");
  }
}

}  // namespace tw
