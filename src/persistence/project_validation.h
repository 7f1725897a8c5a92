#pragma once
// Checks a project document before it may replace the open session: the structure and value
// kinds the loader expects, bare asset names that stay inside the project folder, and a scene
// count whose cells the machine can hold. Each check stops at the first failure and reports
// it as one short code or sentence; only a file that cannot be read is logged, and nothing is
// changed.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tw {

// Reads and parses a project document within kProjectJsonLimits (the first complete JSON
// value; text after it is not read). False with "openFailed" (no readable regular file),
// "fileTooLarge", "nestingTooDeep", "parseError" or "readError" (the failure logged as
// "[DIAG] ProjectReadError"); `root` is changed only on success. Any thread.
bool ReadProjectDocument(const std::string& path, nlohmann::json& root, std::string& code);

// Reads the file with ReadProjectDocument and runs every check below. False with its codes,
// "rootNotObject" or the code of the failing check. `error` and `document` may be null; on success `document`
// receives the parsed root, so the caller need not read the file twice. Any thread.
bool LoadProjectJsonForValidation(const std::string& path, std::string* error, nlohmann::json* document = nullptr);

// The semantic rules over a parsed root object. Typed reads of the wrong kind fail with
// "invalidMemberType:" and the key, numbers that do not fit their field (1e300 or 2^32 for a
// 32-bit value) with "memberOutOfRange:" and the key; anything else raised on the way gives
// "validationFailed". Any thread.
bool ValidateProjectJsonSemantics(const nlohmann::json& root, std::string* error);

// Every clip "Filename" and plug-in "SnapshotPath" must be a bare name (no '/', '\\', "..",
// NUL) whose path in the project's "audio" folder, links followed, stays inside the folder of
// the project file; else "invalidAssetPath". Touches the file system only to resolve links.
bool ValidateProjectAssetPaths(const nlohmann::json& root, const std::string& projectPath, std::string* error);

// The layer slot pools of every cell ("AudioTracks" and the Return tracks a load adds,
// times "TotalScenes") must fit within `budgetBytes`; else "invalidTotalScenes".
bool ValidateProjectSceneMemory(const nlohmann::json& root, uint64_t budgetBytes, std::string* error);

// The full path of asset `name` of the project at `projectPath` when the name passes the rules
// of ValidateProjectAssetPaths now; false otherwise (the caller treats it as a missing file).
bool ResolveProjectAssetPath(const std::string& projectPath, const std::string& name, std::string& resolved);

// "Channel" of a MIDI map entry: an integer 0..15; absent, another kind or out of range: -1.
int32_t ReadMidiMapChannel(const nlohmann::json& entry);

}  // namespace tw
