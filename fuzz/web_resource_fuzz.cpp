// The resource paths the page asks the content server for: the input is what follows the app
// origin in the request's URI. The content folder holds pages, a script and a sub-folder, a
// link to a file outside, a link to a folder outside and a link to a file inside; beside it lie
// a secret file and a folder of outside files. Whatever the path ("..", encoded dots, links,
// separators of any kind), the answer is 404 or the bytes of a regular file of the folder
// reached without a link.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "ui/host/navigation_guard.h"
#include "ui/host/web_content_server.h"

namespace {

namespace fs = std::filesystem;

struct Site {
  fs::path folder;
  std::set<std::string> served;  // the contents the server may answer with
};

const Site& TheSite() {
  static const Site site = [] {
    Site s;
    const fs::path work = tw::fuzz::WorkFolder();
    s.folder = work / "web";
    fs::create_directories(s.folder / "sub");
    fs::create_directories(work / "outside");
    auto put = [&](const fs::path& file, const std::string& text, bool inside) {
      std::ofstream(file, std::ios::binary) << text;
      if (inside) s.served.insert(text);
    };
    put(s.folder / "index.html", "<p>index</p>", true);
    put(s.folder / "app.js", "app()", true);
    put(s.folder / "sub" / "index.html", "<p>sub</p>", true);
    put(s.folder / "sub" / "style.css", "p{}", true);
    put(s.folder / ".hidden", "hidden", true);
    put(work / "secret.txt", "SECRET", false);
    put(work / "outside" / "x.js", "OUTSIDE", false);
    put(work / "web.js", "BESIDE", false);
    std::error_code ec;
    fs::create_symlink(work / "secret.txt", s.folder / "secret.txt", ec);
    fs::create_symlink(work / "outside", s.folder / "linked", ec);
    fs::create_symlink(s.folder / "app.js", s.folder / "alias.js", ec);
    return s;
  }();
  return site;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Site& site = TheSite();
  const std::string uri = std::string(tw::kAppOrigin) + std::string(reinterpret_cast<const char*>(data), size);
  const tw::platform::WebResourceResponse response = tw::ServeMainShellWebResource(site.folder, uri);
  if (response.status == 404) return 0;
  if (response.status != 200 || site.served.count(response.body) == 0) std::abort();
  return 0;
}
