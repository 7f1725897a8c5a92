/*
 * Checks what the main web view is served and where it may go. The server tests share a fixture
 * that writes a small web folder, with a file outside it and links leading there, and ask for full
 * URIs under the app origin; they compare status, headers and body. The remaining tests call the
 * rules directly: the missing-page notice, relative path safety, navigation, permissions and
 * project file URLs. The test of navigation events first advances the session generation and hands
 * that number to each event.
 */
#include "ui/host/web_content_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_shell_launcher.h"
#include "support/scoped_env.h"
#include "ui/host/navigation_guard.h"
#include "ui/host/web_message.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

class WebContentServerTest : public ::testing::Test {
 protected:
  WebContentServerTest() {
    root_ = temp_.path();
    web_ = root_ / "web";
    Write(web_ / "index.html", "<html>root</html>");
    Write(web_ / "sub" / "index.html", "sub");
    Write(web_ / "assets" / "app.js", "js");
    // The upper-case extension shows that the content type is found without regard to case, though
    // file names must match exactly.
    Write(web_ / "IMG.PNG", "png");
    Write(web_ / "data.bin", "bin");
    Write(web_ / "empty.css", "");
    // Lies beside the web folder, not in it, so a reply with this text means a request got out.
    Write(root_ / "secret.txt", "secret");
    // This link and the folder link below have plain names inside the web folder but lead out of
    // it. A check of the path's text alone would accept them, so the real target has to count.
    fs::create_symlink(root_ / "secret.txt", web_ / "link.txt");
    fs::create_directory_symlink(root_, web_ / "outside");
  }
  // Makes the parent folders first, since opening a stream does not create them. The stream is a
  // temporary, so the file is closed by the end of the statement and can be read at once.
  static void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // The path must begin with a slash, because it is joined straight onto the origin.
  platform::WebResourceResponse Get(const std::string& path) {
    return ServeMainShellWebResource(web_, std::string(kAppOrigin) + path);
  }

  test::ScopedTempDir temp_;
  fs::path root_;
  fs::path web_;
};

// The query and fragment are cut before the file is looked up, so "/assets/app.js?v=3#top" reads
// assets/app.js. A path ending in a slash gets that folder's index.html, and an empty file is
// still a 200.
TEST_F(WebContentServerTest, ServesFilesOfTheFolderWithTheirTypeAndHeaders) {
  struct Case {
    std::string path;
    std::string body;
    std::string type;
  } cases[] = {
      {"/", "<html>root</html>", "text/html; charset=utf-8"},
      {"/?x=1", "<html>root</html>", "text/html; charset=utf-8"},
      {"/sub/", "sub", "text/html; charset=utf-8"},
      {"/assets/app.js?v=3#top", "js", "text/javascript; charset=utf-8"},
      {"/IMG.PNG", "png", "image/png"},
      {"/data.bin", "bin", "application/octet-stream"},
      {"/empty.css", "", "text/css; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const auto r = Get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    // Stops the test here if the count differs, because the lines below index the headers by
    // position.
    ASSERT_EQ(r.headers.size(), 3u) << c.path;
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", c.type})) << c.path;
    EXPECT_EQ(r.headers[1].second, "no-cache");
    EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"Cross-Origin-Resource-Policy", "same-origin"}));
  }
}

// Refusal goes by the form of the path as well as its target: "/sub/../index.html" would stay
// inside the folder and still gets 404. "/sub" without its final slash is not taken as the folder.
TEST_F(WebContentServerTest, EverythingElseIs404) {
  for (const std::string path : {"/../secret.txt", "/%2e%2e/secret.txt", "/a%2Fb", "/C:/x", "/a\\b", "/sub",
                                 "/missing.js", "/link.txt", "/outside/secret.txt", "//index.html", "/./index.html",
                                 "/sub/../index.html", "/INDEX.HTML"}) {
    const auto r = Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.reason, "Not Found") << path;
    // The body is a single zero byte, built by count because a literal would end at that byte. It
    // differs from the empty body of an empty file.
    EXPECT_EQ(r.body, std::string(1, '\0')) << path;
  }
  // The origin must match exactly and be followed by a slash. A bare prefix comparison would let
  // "appx" pass as "app".
  for (const std::string uri : {"tarnwick-app://app", "tarnwick-app://APP/index.html", "https://app/index.html",
                                "tarnwick-app://appx/index.html"}) {
    EXPECT_EQ(ServeMainShellWebResource(web_, uri).status, 404) << uri;
  }
}

// Without a page the entry document is the built-in notice; any other file, and a folder that
// has its page, are answered as always.
TEST_F(WebContentServerTest, MissingPageIsAnsweredWithTheNoticeAtTheEntryOnly) {
  // Built once and handed to each request below. The server returns it as given, so the folder it
  // names need not be the one being served.
  const std::string notice = BuildMissingPageNotice({web_}, false);
  // Holds a script but no index.html, so the same folder shows both the notice and a normally
  // served file.
  const fs::path bare = root_ / "bare";
  Write(bare / "app.js", "js");
  struct Case {
    fs::path folder;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {bare, "/", 200, notice},
      {bare, "/index.html", 200, notice},
      {bare, "/?v=2#top", 200, notice},
      {root_ / "nowhere", "/", 200, notice},
      {bare, "/app.js", 200, "js"},
      {bare, "/sub/", 404, std::string(1, '\0')},
      {bare, "/INDEX.HTML", 404, std::string(1, '\0')},
      {web_, "/", 200, "<html>root</html>"},
  };
  for (const Case& c : cases) {
    const auto r = ServeMainShellWebResource(c.folder, std::string(kAppOrigin) + c.path, notice);
    EXPECT_EQ(r.status, c.status) << c.folder << c.path;
    EXPECT_EQ(r.body, c.body) << c.folder << c.path;
    if (c.status == 200 && c.body == notice) {
      EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
    }
  }
  // Without the notice argument a missing entry page is a plain 404.
  EXPECT_EQ(ServeMainShellWebResource(bare, std::string(kAppOrigin) + "/").status, 404) << "no notice given";
}

// Each phrase only has to occur somewhere in the page, so the wording around it may change. The
// accented letters are written as their UTF-8 bytes.
TEST(MissingPageNoticeTest, SaysWhatIsMissingWhereItLookedAndThatAnyPageServes) {
  struct Case {
    bool spanish;
    std::vector<std::string> phrases;
  } cases[] = {
      {false,
       {"<html lang=\"en\">", "no user interface page found", "<code>index.html</code>",
        "any page that speaks Tarnwick's page protocol serves", "<code>/opt/t&lt;w&gt;/web</code>",
        "<code>/home/a&amp;b/web/dist</code>"}},
      {true,
       {"<html lang=\"es\">", "no se encontr\xC3\xB3 la p\xC3\xA1gina", "<code>index.html</code>",
        "sirve cualquier p\xC3\xA1gina que hable el protocolo", "<code>/opt/t&lt;w&gt;/web</code>"}},
  };
  for (const Case& c : cases) {
    // The folder names carry characters that mean something in HTML; "t<w>" has to appear as
    // "t&lt;w&gt;".
    const std::string html = BuildMissingPageNotice({"/opt/t<w>/web", "/home/a&b/web/dist"}, c.spanish);
    for (const std::string& phrase : c.phrases) EXPECT_NE(html.find(phrase), std::string::npos) << phrase;
    EXPECT_EQ(html.find("<w>"), std::string::npos) << "folder names are escaped";
  }
}

// Takes the path without its leading slash. One slash at the end is allowed, but an empty segment
// is not, so "sub/" passes and "a/b//" fails. Dot segments fail even where they would stay inside,
// as in "a/../b".
TEST(WebPathRulesTest, SafeRelativePaths) {
  struct Case {
    const char* path;
    bool safe;
  } cases[] = {{"assets/app.js", true}, {"sub/", true}, {"a//b", false}, {"./x", false}, {"../x", false},
               {"a/../b", false}, {"c:x", false}, {"%2e%2e/x", false}, {"\\x", false}, {"", false},
               {"/x", false}, {"a/b//", false}};
  for (const auto& c : cases) EXPECT_EQ(IsSafeRelativeWebPath(c.path), c.safe) << c.path;
}

// The entry is "/" or "/index.html" with an optional query or fragment; "index.htmlx" shows that
// the name must end there. Web links need a lower-case http or https scheme.
TEST(NavigationGuardTest, EntryAndWebLinkRules) {
  struct Case {
    const char* url;
    bool entry;
    bool link;
  } cases[] = {
      {"tarnwick-app://app/index.html", true, false}, {"tarnwick-app://app/", true, false},
      {"tarnwick-app://app/?debug=1", true, false},   {"tarnwick-app://app/#tracks", true, false},
      {"tarnwick-app://app/index.htmlx", false, false}, {"tarnwick-app://app/other.html", false, false},
      {"tarnwick-app://app/sub/", false, false},      {"https://example.com", false, true},
      {"http://a", false, true},                     {"ftp://ab", false, false},
      {"HTTPS://example.com", false, false},          {"https:/", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAppEntryUrl(c.url), c.entry) << c.url;
    EXPECT_EQ(IsWebLinkUrl(c.url), c.link) << c.url;
  }
}

TEST(NavigationGuardTest, RefusedNavigationsOpenLinksInTheDesktopAndOnlyTheCameraIsGranted) {
  test::FakeShellLauncher launcher;
  // Events carry the generation they belong to, so the number must come from this advance to count
  // as the current session.
  const uint64_t g = AdvanceMainShellSessionGeneration();
  EXPECT_TRUE(OnMainShellNavigationStarting(nullptr, "tarnwick-app://app/index.html", g));
  EXPECT_FALSE(OnMainShellNavigationStarting(nullptr, "https://example.com/page", g));
  EXPECT_FALSE(OnMainShellNavigationStarting(nullptr, "tarnwick-app://app/other.html", g));
  EXPECT_FALSE(OnMainShellNavigationStarting(nullptr, "file:///nonexistent/song.wav", g));
  OnMainShellNewWindowRequested(nullptr, "https://example.com/popup", g);
  // The exact list also proves that the refused app page and the file URL were not handed to the
  // desktop.
  EXPECT_EQ(launcher.opened, (std::vector<std::string>{"https://example.com/page", "https://example.com/popup"}));

  using platform::WebPermissionKind;
  using platform::WebPermissionState;
  // The camera needs both the right kind and the app's own origin; "appx" and an empty origin are
  // denied. A kind outside camera and microphone is left at the default, even for the app.
  EXPECT_EQ(OnMainShellPermissionRequested(WebPermissionKind::Camera, "tarnwick-app://app/index.html", g),
            WebPermissionState::Allow);
  EXPECT_EQ(OnMainShellPermissionRequested(WebPermissionKind::Microphone, "tarnwick-app://app/index.html", g),
            WebPermissionState::Deny);
  EXPECT_EQ(OnMainShellPermissionRequested(WebPermissionKind::Camera, "https://example.com/", g),
            WebPermissionState::Deny);
  EXPECT_EQ(OnMainShellPermissionRequested(WebPermissionKind::Camera, "tarnwick-app://appx/", g),
            WebPermissionState::Deny);
  EXPECT_EQ(OnMainShellPermissionRequested(WebPermissionKind::Other, "tarnwick-app://app/", g),
            WebPermissionState::Default);
  EXPECT_EQ(OnMainShellPermissionRequested(WebPermissionKind::Camera, "", g), WebPermissionState::Deny);
}

TEST(NavigationGuardTest, ProjectFileUrlsNeedAnExistingProjectFile) {
  test::ScopedTempDir temp;
  // The upper-case extension must still count as a project file.
  std::ofstream(temp.path() / "Set.TWP") << "{}";
  std::ofstream(temp.path() / "song.wav") << "x";
  // A folder named like a file: existing is not enough, the path must lead to a file.
  fs::create_directory(temp.path() / "x.json");
  // The temporary path begins with a slash, so the URL has three after "file:" and an empty host.
  const std::string base = "file://" + temp.path().string();
  EXPECT_EQ(TryGetProjectPathFromFileUrl(base + "/Set.TWP"), (temp.path() / "Set.TWP").string());
  EXPECT_FALSE(TryGetProjectPathFromFileUrl(base + "/song.wav"));
  EXPECT_FALSE(TryGetProjectPathFromFileUrl(base + "/x.json"));
  EXPECT_FALSE(TryGetProjectPathFromFileUrl(base + "/missing.twp"));
  EXPECT_FALSE(TryGetProjectPathFromFileUrl("https://example.com/a.twp"));
  // The extension checks look only at the name and ignore case; no such file exists here.
  EXPECT_TRUE(HasProjectFileExtension("a.TwSong"));
  EXPECT_FALSE(HasProjectFileExtension("a.wav"));
  EXPECT_TRUE(HasDllExtension("x/Plug.DLL"));
  EXPECT_FALSE(HasDllExtension(""));
}

}  // namespace
}  // namespace tw
