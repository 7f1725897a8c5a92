#pragma once
// Serves the page's files under the app origin from the web content folder: a URI maps to a
// regular file strictly inside the folder or gets 404. The raw URI is read (never a decoded
// path), components are compared as they are (case-sensitive), and every request is
// answered. UI thread.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/web_view.h"

namespace tw {

// The answer for one URI. When `missingPageNotice` is not empty and the folder holds no
// "index.html", the entry document (the origin's root or "/index.html") is that notice, served
// as HTML; everything else is answered as without it.
platform::WebResourceResponse ServeMainShellWebResource(const std::filesystem::path& contentFolder,
                                                        const std::string& uri,
                                                        const std::string& missingPageNotice = {});
// The built-in document shown when no page was found: what is missing, the folders looked in
// and that any page speaking the host's protocol serves; in Spanish when `spanish`. A non-empty
// `audioProblem` (why no sound can be heard, in the same language) is shown first.
std::string BuildMissingPageNotice(const std::vector<std::filesystem::path>& searched, bool spanish,
                                   const std::string& audioProblem = {});
// 404 "Not Found", text/plain, one zero byte.
platform::WebResourceResponse RespondWebResourceNotFound();
// Not empty, no leading '/', no '\\', ':' or '%', and no empty, "." or ".." segment (one
// trailing '/' allowed).
bool IsSafeRelativeWebPath(const std::string& path);
// Both exist and, made canonical, candidate lies strictly below folder.
bool IsPathInsideFolder(const std::filesystem::path& folder, const std::filesystem::path& candidate);
// The content type for a file name, by its lower-case extension.
const char* WebContentTypeFor(const std::filesystem::path& file);

}  // namespace tw
