#pragma once
// `PluginInfo`: one entry of the plug-in library, what the scan learnt about one VST3 file or
// bundle plus the user's enabled flag; its JSON form in the cache file; and the instrument and
// MIDI classification from its category words.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tw {

struct PluginInfo {
  int32_t id = -1;
  bool isValid = false;
  bool enabled = true;
  std::string path;
  std::string name;
  std::string nameShown;
  std::string category;
  std::string vst_version;
  std::vector<std::string> subcategories;
  std::string subcategory;
  std::string type;
  std::string vendor;
  std::string classFlags;
  uint64_t fileSize = 0;
  bool isSynth = false;
  bool supportsMIDI = false;
  int32_t audioInputCount = 0;
  int32_t audioOutputCount = 0;
  int32_t eventInputCount = 0;
  int32_t eventOutputCount = 0;
  int32_t numParameters = -1;
  int32_t numPrograms = -1;
  std::string architecture;
  bool hasSideChain = false;
  uint64_t lastModified = 0;
  bool isExtractedFromShell = true;
  bool isBundle = false;
};

// The cache file's object of one entry: all 27 members.
nlohmann::json PluginInfoToJson(const PluginInfo& info);
// One entry read with the defaults of the cache file; a member of the wrong JSON type, a number
// its field cannot hold, or an element that is not an object, throws the JSON library's type
// error.
PluginInfo PluginInfoFromJson(const nlohmann::json& element);

// ASCII case-insensitive substring test; false for an empty word.
bool containsIgnoreCase(const std::string& text, const std::string& word);
// category, subcategory, name, nameShown, path and each sub-category, separated by spaces.
std::string buildClassificationText(const PluginInfo& info);
// Sets `isSynth` (never clears it) and `supportsMIDI` from the classification text.
void updateSynthAndMidiFlags(PluginInfo& info);

}  // namespace tw
