/*
 * Answers page requests from a folder in stages, each of which ends in the same 404 when it fails.
 * The origin, query and fragment are cut from the URI, the notice may stand in for the entry
 * document, and the remaining path is checked first as text and then on disk before the file is
 * read whole into the body. The text check comes before the path is joined to the folder; the
 * canonical comparison afterwards catches what text cannot show, such as a linked folder along the
 * way.
 */
#include "ui/host/web_content_server.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "ui/host/navigation_guard.h"

namespace fs = std::filesystem;

namespace tw {

platform::WebResourceResponse RespondWebResourceNotFound() {
  platform::WebResourceResponse r;
  r.status = 404;
  r.reason = "Not Found";
  r.headers = {{"Content-Type", "text/plain"}, {"Cache-Control", "no-cache"}};
  // The count is spelled out because a string made from the literal "\0" would be empty.
  r.body = std::string(1, '\0');
  return r;
}

bool IsSafeRelativeWebPath(const std::string& p) {
  if (p.empty() || p.front() == '/') return false;
  // With '%' refused, an escaped form such as "%2e%2e" is turned away rather than taken as a name.
  // On Windows a backslash separates folders and a colon marks a drive.
  if (p.find_first_of("\\:%") != std::string::npos) return false;
  // The one allowed trailing slash would otherwise leave an empty last segment: "a/b/" passes as
  // "a/b", while "a//" still ends in an empty segment and fails.
  const std::string body = p.back() == '/' ? p.substr(0, p.size() - 1) : p;
  if (body.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = body.find('/', start);
    const std::string segment = body.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

bool IsPathInsideFolder(const fs::path& folder, const fs::path& candidate) {
  std::error_code ec;
  // canonical resolves links and ".." and fails for a path that does not exist, so a missing
  // folder or candidate counts as outside.
  const fs::path f = fs::canonical(folder, ec);
  if (ec) return false;
  const fs::path c = fs::canonical(candidate, ec);
  if (ec) return false;
  auto ci = c.begin();
  // Compared by component rather than by text, so "/web2/x" is not taken to be inside "/web".
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++ci) {
    if (ci == c.end() || *ci != *fi) return false;
  }
  // Something must be left of the candidate once the folder's components are used up; the folder
  // itself is therefore not inside.
  return ci != c.end();
}

const char* WebContentTypeFor(const fs::path& file) {
  const std::string ext = ToLowerCopy(file.extension().string());
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  if (ext == ".ttf") return "font/ttf";
  if (ext == ".wasm") return "application/wasm";
  // An extension not listed, or none, is served as plain bytes.
  return "application/octet-stream";
}

namespace {

// Both kinds of quote are escaped as well, so the result also fits in an attribute value. Bytes of
// a UTF-8 sequence are never ASCII and pass through unchanged.
std::string EscapeHtml(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool HasEntryDocument(const fs::path& folder) {
  // The overload with an error code does not throw on a file system error: a folder that cannot be
  // examined counts as having no page.
  std::error_code ec;
  return !folder.empty() && fs::is_regular_file(folder / "index.html", ec);
}

}  // namespace

std::string BuildMissingPageNotice(const std::vector<fs::path>& searched, bool spanish,
                                   const std::string& audioProblem) {
  const char* title = spanish ? "Tarnwick: no se encontr\xC3\xB3 la p\xC3\xA1gina de la interfaz"
                              : "Tarnwick: no user interface page found";
  const char* what =
      spanish ? "Tarnwick funciona, pero no encontr\xC3\xB3 ninguna p\xC3\xA1gina que mostrar. Su interfaz es una "
                "p\xC3\xA1gina web que no forma parte del programa: sirve cualquier p\xC3\xA1gina que hable el "
                "protocolo de p\xC3\xA1gina de Tarnwick."
              : "Tarnwick is running, but it found no page to show. Its user interface is a web page that is not "
                "part of the program: any page that speaks Tarnwick's page protocol serves.";
  const char* where = spanish ? "Tarnwick busc\xC3\xB3 <code>index.html</code> en estas carpetas:"
                              : "Tarnwick looked for <code>index.html</code> in these folders:";
  const char* todo = spanish ? "Ponga los archivos de la p\xC3\xA1gina en una de ellas y vuelva a iniciar Tarnwick."
                             : "Put the page's files in one of them and start Tarnwick again.";
  // The style is written inline, so the notice shows without asking for a second file. Accented
  // letters are spelled as UTF-8 bytes to match the declared charset.
  std::string html = std::string("<!doctype html><html lang=\"") + (spanish ? "es" : "en") +
                     "\"><head><meta charset=\"utf-8\"><title>" + title +
                     "</title><style>html,body{margin:0;background:#101418;color:#e8eaed;"
                     "font:15px/1.5 sans-serif}main{max-width:46em;margin:3em auto;padding:0 1.5em}"
                     "h1{font-size:1.3em}code{color:#9ecbff}li{word-break:break-all}</style></head><body><main><h1>" +
                     title + "</h1>";
  if (!audioProblem.empty()) html += "<p><strong>" + EscapeHtml(audioProblem) + "</strong></p>";
  html += std::string("<p>") + what + "</p><p>" + where + "</p><ul>";
  // Folder names are escaped since they may hold '&' or '<'. An empty list leaves the list element
  // empty.
  for (const fs::path& folder : searched) html += "<li><code>" + EscapeHtml(folder.string()) + "</code></li>";
  html += std::string("</ul><p>") + todo + "</p></main></body></html>";
  return html;
}

platform::WebResourceResponse ServeMainShellWebResource(const fs::path& contentFolder, const std::string& uri,
                                                        const std::string& missingPageNotice) {
  const std::string prefix = std::string(kAppOrigin) + "/";
  // The prefix ends in a slash, so a longer host name that merely begins like the origin does not
  // match, and neither does the origin without its slash.
  if (uri.size() < prefix.size() || uri.compare(0, prefix.size(), prefix) != 0) return RespondWebResourceNotFound();
  std::string relative = uri.substr(prefix.size());
  // For "a.js?v=2#top" the first cut leaves "a.js"; the second matters when there is a fragment
  // without a query.
  if (auto q = relative.find('?'); q != std::string::npos) relative.erase(q);
  if (auto h = relative.find('#'); h != std::string::npos) relative.erase(h);
  if (relative.empty() || relative == "index.html") {
    // The disk is asked at every such request, so the notice gives way as soon as the folder holds
    // an index.html.
    if (!missingPageNotice.empty() && !HasEntryDocument(contentFolder)) {
      platform::WebResourceResponse r;
      r.status = 200;
      r.reason = "OK";
      r.headers = {{"Content-Type", "text/html; charset=utf-8"},
                   {"Cache-Control", "no-cache"},
                   {"Cross-Origin-Resource-Policy", "same-origin"}};
      r.body = missingPageNotice;
      return r;
    }
  }
  // "help/" becomes "help/index.html". "help" stays as it is, and if it is a folder it fails the
  // regular file test below.
  if (relative.empty() || relative.back() == '/') relative += "index.html";
  if (!IsSafeRelativeWebPath(relative)) return RespondWebResourceNotFound();
  const fs::path rel(relative);
  // Joining with an absolute path would drop contentFolder and keep only the right-hand side.
  if (rel.has_root_name() || rel.has_root_directory()) return RespondWebResourceNotFound();
  const fs::path file = contentFolder / rel;
  std::error_code ec;
  // symlink_status looks at the link and not at its target, so a linked file is refused even when
  // it points inside the folder.
  const auto status = fs::symlink_status(file, ec);
  if (ec || fs::is_symlink(status) || !fs::is_regular_file(status)) return RespondWebResourceNotFound();
  if (!IsPathInsideFolder(contentFolder, file)) return RespondWebResourceNotFound();
  std::ifstream in(file, std::ios::binary);
  if (!in) return RespondWebResourceNotFound();
  platform::WebResourceResponse r;
  r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return RespondWebResourceNotFound();
  r.status = 200;
  r.reason = "OK";
  r.headers = {{"Content-Type", WebContentTypeFor(file)},
               {"Cache-Control", "no-cache"},
               {"Cross-Origin-Resource-Policy", "same-origin"}};
  return r;
}

}  // namespace tw
