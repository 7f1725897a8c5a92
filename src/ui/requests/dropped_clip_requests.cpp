/*
 * Takes audio and MIDI that the page sends as base64 text, stores it in private temporary folders
 * and, for a drop, queues its import into a cell. A drop is refused as early as possible: members,
 * name length, Song and target, then decoding and content. The bytes are written to disk before
 * the import because the import builders work from a path. "importAudioFile" stops after the write
 * and answers with the path. In both flows the name passes UploadFileName and IsAcceptedUpload
 * before WriteNewUploadFile creates anything.
 */
#include "ui/requests/dropped_clip_requests.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bus/ui_buses.h"
#include "engine/audio_server.h"
#include "platform/private_folder.h"
#include "platform/user_folders.h"
#include "runtime/log.h"
#include "runtime/name_limits.h"
#include "runtime/paths.h"
#include "runtime/runtime_context.h"
#include "session/media/audio_file.h"
#include "session/song/song.h"
#include "ui/host/request_ids.h"
#include "ui/host/web_message.h"
#include "ui/requests/file_browser_requests.h"
#include "ui/requests/project_request_helpers.h"
#include "ui/requests/request_readers.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

using nlohmann::json;

// Upper bound on the names tried for one upload, so a crowded folder ends in a failure instead of
// an endless search.
constexpr int kNameAttempts = 10000;

// An empty path means failure. WriteNewUploadFile passes an empty folder on as an empty result, so
// callers need only test what that returns.
fs::path PrivateSubfolder(const char* name) {
  const fs::path base = platform::GetPrivateTempFolder();
  if (base.empty()) return {};
  const fs::path folder = base / name;
  std::string error;
  if (!platform::EnsurePrivateFolder(folder.string(), error)) {
    TW_LOG(1, 1) << "[DIAG] UploadFolderRefused path=" << folder.string() << " reason=" << error << '\n';
    return {};
  }
  return folder;
}

// write() may take fewer bytes than offered, so the loop goes on from where it stopped. An
// interrupted call is repeated, and a return of 0 counts as failure because the loop would
// otherwise make no progress. An empty list succeeds without a write.
bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void EmitDropDebugText(bool isMidi, const char* text) {
  std::fprintf(stderr, "[WV2] %s: %s\n", isMidi ? "addMidiClipFromDrop" : "addAudioClipFromDrop", text);
}

// Gives the extension without its dot: "Take.WAV" yields "wav", and a name without one yields an
// empty text. The inner cast is needed because std::tolower is undefined for negative char values,
// which bytes of UTF-8 names can be.
std::string LowerExtension(const std::string& fileName) {
  std::string ext = fs::path(fileName).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Gives the extension with its dot, for names that have none. The page's type only picks the name;
// IsAcceptedUpload still compares that extension with the content.
const char* ExtensionForMime(const std::string& mime) {
  if (mime == "audio/wav" || mime == "audio/x-wav") return ".wav";
  if (mime == "audio/flac") return ".flac";
  if (mime == "audio/mpeg") return ".mp3";
  return ".raw";
}

}  // namespace

fs::path GetDroppedClipTempFolder() { return PrivateSubfolder("TarnwickDrop"); }
fs::path GetImportedAudioTempFolder() { return PrivateSubfolder("Tarnwick_Imported"); }

// Content and extension must agree: FLAC data named "a.wav" is refused. In the MIDI test the size
// comes first, so that memcmp does not read past the end of a short upload.
bool IsAcceptedUpload(const std::string& fileName, const std::vector<uint8_t>& bytes, UploadKind kind) {
  const std::string ext = LowerExtension(fileName);
  if (kind == UploadKind::kMidi) {
    return bytes.size() >= 4 && std::memcmp(bytes.data(), "MThd", 4) == 0 && (ext == "mid" || ext == "midi");
  }
  const char* type = AudioFileExtensionOfContent(bytes.data(), bytes.size());
  return type != nullptr && ext == type;
}

// Cuts at either kind of slash, so "loops\a.wav" and "loops/a.wav" both give "a.wav". A name
// ending in a slash gives an empty text, as do "." and "..", which would name a folder. Callers
// must treat empty as unusable.
std::string UploadFileName(const std::string& name) {
  const size_t cut = name.find_last_of("/\\");
  std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
  if (last == "." || last == "..") return {};
  return last;
}

fs::path WriteNewUploadFile(const fs::path& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
  if (folder.empty() || name.empty()) return {};
  const fs::path first(name);
  const std::string stem = first.stem().string();
  const std::string ext = first.extension().string();
  for (int n = 1; n <= kNameAttempts; ++n) {
    // The first try uses the name as it is, later ones number it before the extension: "a.wav",
    // "a_2.wav", "a_3.wav".
    const fs::path path = folder / (n == 1 ? name : stem + "_" + std::to_string(n) + ext);
    // O_EXCL makes the test for a taken name and the creation one step, so an existing file is not
    // overwritten even if it appears at this moment. Mode 0600 leaves the file to its owner, and
    // O_CLOEXEC keeps the descriptor out of programs started later.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // A taken name (a link planted there included) moves on to the next; anything else ends.
      if (errno == EEXIST) continue;
      return {};
    }
    const bool written = WriteAll(fd, bytes);
    // close() stands first in the condition so that the descriptor is released even after a failed
    // write. Its own result counts as well, since some file systems report a write error only
    // there. A partial file is removed.
    if (::close(fd) != 0 || !written) {
      ::unlink(path.c_str());
      return {};
    }
    return path;
  }
  return {};
}

void ExecuteDroppedClipFromSpaRequest(platform::WebView* webView, const json& request, const char* op, bool isMidi) {
  RequestMembers members(request);
  const std::string sceneId = members.string("sceneId");
  const std::string fileName = members.string("fileName");
  const std::string dataUrl = members.string("dataUrl");
  const std::string where = members.string("where");
  // No file takes a longer name: it is refused before anything is decoded, and not repeated.
  const bool nameFits = NameFits(fileName, NameKind::kUploadFile);
  json reply = {{"trackId", EchoMember(request, "trackId")}, {"sceneId", EchoText(sceneId)}, {"where", EchoText(where)}};
  if (nameFits) reply["fileName"] = fileName;
  // The text goes to stderr only; the page gets the error code, with the bus counters added when
  // busStats is set.
  auto fail = [&](const char* error, bool busStats, const char* text) {
    EmitDropDebugText(isMidi, text);
    reply["ok"] = false;
    reply["error"] = error;
    if (busStats) AttachUiBusStats(reply);
    PostWebAckReply(webView, op, reply);
  };
  // "trackId" is taken in every form the page's track ids come in, numbers included.
  if (members.malformed()) return RefuseMalformedRequest(webView, op);
  if (!nameFits) return fail("fileNameTooLong", false, "nombre de fichero demasiado largo");
  Song* song = GetRuntimeSong();
  const int trackId = ParseTrackIdField(request, "trackId");
  const int sceneIndex = ParseSceneIdString(sceneId);
  if (song == nullptr) return fail("songNotAvailable", false, "song nullptr");
  if (trackId < 0 || sceneIndex < 0) return fail("invalidTargetIds", false, "IDs inválidos");
  if (song->get_track_by_id(trackId) == nullptr) return fail("trackNotFound", false, "track no encontrado");
  // For "data:audio/wav;base64,AAAA" only "AAAA" is decoded. The part before the comma is not
  // consulted: the bytes and the file name decide the type.
  const size_t comma = dataUrl.find(',');
  if (comma == std::string::npos) return fail("invalidDataUrl", false, "dataUrl sin coma");
  std::vector<uint8_t> bytes;
  if (!DecodeBase64(dataUrl.substr(comma + 1), bytes)) {
    return fail("base64DecodeFailed", false, "fallo al decodificar base64");
  }
  const std::string uploadName = UploadFileName(fileName);
  if (uploadName.empty()) return fail("cannotOpenOutputFile", false, "no se pudo abrir fichero de salida");
  // Only a file of the kind the drop decodes is kept, so nothing else the page sends lands on disk.
  if (!IsAcceptedUpload(uploadName, bytes, isMidi ? UploadKind::kMidi : UploadKind::kAudio)) {
    return isMidi ? fail("midiDecodeFailed", true, "fallo al decodificar MIDI")
                  : fail("audioDecodeFailed", true, "fallo al decodificar audio");
  }
  const fs::path written = WriteNewUploadFile(GetDroppedClipTempFolder(), uploadName, bytes);
  if (written.empty()) return fail("cannotOpenOutputFile", false, "no se pudo abrir fichero de salida");
  const std::string path = written.string();
  CoreCommand command;
  if (isMidi) {
    std::string error;
    // A rate of 0 is raised to 1.0, so the MIDI import is not given a zero or negative rate.
    const double rate = std::max(AudioServer::instance()->getSampleRate(), 1.0);
    if (!BuildCellMidiImport(path, trackId, sceneIndex, rate, command, error)) {
      TW_LOG(3, 1) << "[WV2] addMidiClipFromDrop: MIDI decode failed path=" << path << " error=" << error << '\n';
      return fail("midiDecodeFailed", true, "fallo al decodificar MIDI");
    }
  } else {
    // Holds a usable code in case the builder fails without setting a more precise one. Below it
    // is compared as std::string, because comparing the pointers would not compare the text.
    const char* failure = "audioDecodeFailed";
    if (!BuildCellAudioImport(path, trackId, sceneIndex, command, &failure)) {
      return fail(failure, true,
                  std::string(failure) == "audioDecodeFailed" ? "fallo al decodificar audio"
                                                              : "fallo preparando buffer de audio");
    }
  }
  if (!TryPostRequestCommand(std::move(command))) {
    return fail("queueUnavailableOrFull", true, "cola UI->Core no disponible o llena");
  }
  reply["ok"] = true;
  PostWebAckReply(webView, op, std::move(reply));
}

void ExecuteAddAudioClipFromDropRequest(platform::WebView* webView, const json& request) {
  ExecuteDroppedClipFromSpaRequest(webView, request, "addAudioClipFromDrop", false);
}

void ExecuteAddMidiClipFromDropRequest(platform::WebView* webView, const json& request) {
  ExecuteDroppedClipFromSpaRequest(webView, request, "addMidiClipFromDrop", true);
}

void ExecuteImportAudioFileRequest(platform::WebView* webView, const json& request) {
  const char* op = "importAudioFile";
  RequestMembers members(request);
  const std::string name = members.string("name");
  const std::string mime = members.string("mime");
  const std::string data = members.string("dataBase64");
  // Used for the log line only; the "sizeBytes" of the reply counts the decoded bytes.
  const double size = members.number("size", 0.0);
  if (members.malformed()) return RefuseMalformedRequest(webView, op);
  // No file takes a longer name: it is refused before anything is decoded, and not repeated.
  if (!NameFits(name, NameKind::kUploadFile)) {
    TW_LOG(1, 1) << "[DIAG] ImportAudioFileError reason=file_name_too_long bytes=" << name.size() << '\n';
    return PostWebAckReply(webView, op, {{"ok", false}, {"error", "fileNameTooLong"}});
  }
  TW_LOG(3, 1) << "[WV2] importAudioFile: name=" << name << " mime=" << mime << " size=" << size
               << " base64Len=" << data.size() << '\n';
  // Repeats the name in the reply, so it may be used only after the length check above.
  auto fail = [&](const char* error) {
    PostWebAckReply(webView, op, {{"ok", false}, {"error", error}, {"name", name}});
  };
  if (data.empty()) {
    TW_LOG(1, 1) << "[DIAG] ImportAudioFileError reason=empty_base64 name=" << name << '\n';
    return fail("empty_base64");
  }
  std::vector<uint8_t> bytes;
  if (!DecodeBase64(data, bytes)) {
    TW_LOG(1, 1) << "[DIAG] ImportAudioFileError reason=base64_decode_failed name=" << name << '\n';
    return fail("base64_decode_failed");
  }
  TW_LOG(3, 1) << "[WV2] importAudioFile: decoded bytes=" << bytes.size() << '\n';
  // With no name and the type "audio/flac" the file becomes "imported_audio.flac". A name that
  // UploadFileName empties skips the next two steps and is refused by WriteNewUploadFile, which
  // answers "cannot_open_output_file".
  std::string fileName = name.empty() ? std::string("imported_audio") : UploadFileName(name);
  if (!fileName.empty() && fs::path(fileName).extension().empty()) fileName += ExtensionForMime(mime);
  // Only an audio file the import can read is kept, under the extension of its type.
  if (!fileName.empty() && !IsAcceptedUpload(fileName, bytes, UploadKind::kAudio)) {
    TW_LOG(1, 1) << "[DIAG] ImportAudioFileError reason=unsupported_audio_type name=" << name << '\n';
    return fail("unsupported_audio_type");
  }
  const fs::path folder = GetImportedAudioTempFolder();
  const fs::path written = WriteNewUploadFile(folder, fileName, bytes);
  if (written.empty()) {
    TW_LOG(1, 1) << "[DIAG] ImportAudioFileError reason=cannot_open_output_file path="
                 << (folder / fileName).string() << '\n';
    return fail("cannot_open_output_file");
  }
  TW_LOG(3, 1) << "[WV2] importAudioFile: guardado en " << written.string() << '\n';
  // "name" is what the page sent, while "path" can end in a numbered name such as "a_2.wav" when
  // the first was taken. The page has to use the path to find the file.
  PostWebAckReply(webView, op, {{"ok", true}, {"name", name}, {"path", written.string()}, {"sizeBytes", bytes.size()}});
}

}  // namespace tw
