/*
 * Converts a library entry to and from its JSON object and derives its instrument and MIDI flags
 * from its texts. Both directions share one set of keys, and reading gives an absent key a
 * default, so a partial object still loads. Integers go through a range check before conversion.
 * The flag step works on an entry already filled in, as it reads the texts, the event input count
 * and the flags set so far.
 */
#include "plugin_api/plugin_info.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

namespace tw {

namespace {

// A member read into an integer field: absent gives the fallback; a number the field cannot hold
// (out of its range, or not finite) is refused as a member of another kind is, with the library's
// type error, instead of being converted into some other value.
template <typename T>
T IntegerMember(const nlohmann::json& e, const char* key, T fallback) {
  if (!e.is_object()) return e.value(key, fallback);  // the library's own error
  const auto it = e.find(key);
  if (it == e.end()) return fallback;
  const nlohmann::json& v = *it;
  using Limits = std::numeric_limits<T>;
  bool fits = true;
  // The unsigned test comes first because the library's is_number_integer() is also true for
  // unsigned numbers; a value above the int64_t maximum would turn negative in the branch below.
  if (v.is_number_unsigned()) {
    // Compared as uint64_t so that neither side is narrowed: for an int32_t field 2147483647
    // passes and 2147483648 is refused.
    fits = v.get<uint64_t>() <= static_cast<uint64_t>(Limits::max());
  } else if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if constexpr (std::is_signed_v<T>) {
      fits = n >= static_cast<int64_t>(Limits::min()) && n <= static_cast<int64_t>(Limits::max());
    } else {
      // The unsigned fields read here are uint64_t, which holds every non-negative int64_t, so
      // only the sign matters.
      fits = n >= 0;
    }
  } else if (v.is_number_float()) {
    // Truncated toward zero, as the library converts.
    const double d = v.get<double>();
    // One past the largest value, a power of two and so exact in a double, which the uint64_t
    // maximum is not. For int32_t this is 2147483648.0: 2147483647.9 passes and truncates to
    // 2147483647. For an unsigned field -0.5 passes, as it truncates to 0.
    const double bound = std::ldexp(1.0, Limits::digits);
    fits = std::isfinite(d) && d < bound && (std::is_signed_v<T> ? d >= -bound : d > -1.0);
  }
  if (!fits) {
    throw nlohmann::json::type_error::create(302, std::string("value of ") + key + " does not fit its field", &v);
  }
  // A string or null leaves `fits` true and gets its type error from this conversion.
  return v.get<T>();
}

}  // namespace

// The keys must stay equal to those in PluginInfoFromJson: a key renamed on one side only is read
// back as its default, without an error.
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
  // decltype ties the range check to the field's declared type, so widening a field widens what is
  // accepted.
  p.id = IntegerMember<decltype(p.id)>(e, "id", -1);
  p.isValid = e.value("isValid", false);
  p.enabled = e.value("enabled", true);
  p.path = e.value("path", std::string());
  p.name = e.value("name", std::string());
  // Falls back to the name just read, so `name` has to be read first.
  p.nameShown = e.value("nameShown", p.name);
  p.category = e.value("category", std::string());
  p.vst_version = e.value("vst_version", std::string());
  // Unlike the other members, one of the wrong kind is skipped and leaves the list empty; an array
  // holding anything but strings still throws. The contains() test must come first, since the
  // const operator[] needs an existing key.
  if (e.contains("subcategories") && e["subcategories"].is_array()) {
    p.subcategories = e["subcategories"].get<std::vector<std::string>>();
  }
  p.subcategory = e.value("subcategory", std::string());
  p.type = e.value("type", std::string());
  p.vendor = e.value("vendor", std::string());
  p.classFlags = e.value("classFlags", std::string());
  p.fileSize = IntegerMember<decltype(p.fileSize)>(e, "fileSize", 0);
  p.isSynth = e.value("isSynth", false);
  p.supportsMIDI = e.value("supportsMIDI", false);
  p.audioInputCount = IntegerMember<decltype(p.audioInputCount)>(e, "audioInputCount", 0);
  p.audioOutputCount = IntegerMember<decltype(p.audioOutputCount)>(e, "audioOutputCount", 0);
  p.eventInputCount = IntegerMember<decltype(p.eventInputCount)>(e, "eventInputCount", 0);
  p.eventOutputCount = IntegerMember<decltype(p.eventOutputCount)>(e, "eventOutputCount", 0);
  p.numParameters = IntegerMember<decltype(p.numParameters)>(e, "numParameters", -1);
  p.numPrograms = IntegerMember<decltype(p.numPrograms)>(e, "numPrograms", -1);
  p.architecture = e.value("architecture", std::string());
  p.hasSideChain = e.value("hasSideChain", false);
  p.lastModified = IntegerMember<decltype(p.lastModified)>(e, "lastModified", 0);
  p.isExtractedFromShell = e.value("isExtractedFromShell", true);
  p.isBundle = e.value("isBundle", false);
  return p;
}

bool containsIgnoreCase(const std::string& text, const std::string& word) {
  // Without the first test an empty word would be found at position 0 of any text.
  if (word.empty() || text.size() < word.size()) return false;
  auto lower = [](std::string s) {
    // tolower is undefined for negative values other than EOF, which a plain char of a UTF-8 byte
    // can be, hence the cast to unsigned char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(text).find(lower(word)) != std::string::npos;
}

std::string buildClassificationText(const PluginInfo& info) {
  // The spaces keep a word from forming across two fields: "Syn" followed by "Thing" would
  // otherwise contain "synth". As the path is included, a folder named "Synths" counts too.
  std::string text = info.category + " " + info.subcategory + " " + info.name + " " +
                     info.nameShown + " " + info.path;
  for (const auto& s : info.subcategories) text += " " + s;
  return text;
}

void updateSynthAndMidiFlags(PluginInfo& info) {
  const std::string text = buildClassificationText(info);
  const bool found = containsIgnoreCase(text, "instrument") || containsIgnoreCase(text, "synth") ||
                     containsIgnoreCase(text, "generator");
  // Has to precede the MIDI step, which reads the result: a subcategory "Synth" sets isSynth and
  // through it supportsMIDI, even with no event inputs.
  info.isSynth = info.isSynth || found;
  if (!info.supportsMIDI) {
    info.supportsMIDI =
        info.isSynth || info.eventInputCount > 0 || containsIgnoreCase(text, "midi");
  }
}

}  // namespace tw
