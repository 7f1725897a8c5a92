#pragma once
// The marker of a running instance: a lock file in the per-user folder that every instance
// holds (shared), and an abstract Unix socket on which the first instance listens so that a
// later one can ask it to bring its window forward.
#include <filesystem>
#include <functional>
#include <string>

typedef struct _GSource GSource;

namespace tw::platform {

class SingleInstanceMarker {
 public:
  enum class Result {
    kCreated,        // no other instance holds the marker
    kAlreadyExists,  // another instance holds it; this one holds it too now
    kFailed,         // the marker could not be made
  };

  SingleInstanceMarker() = default;
  ~SingleInstanceMarker();
  SingleInstanceMarker(const SingleInstanceMarker&) = delete;
  SingleInstanceMarker& operator=(const SingleInstanceMarker&) = delete;

  // Opens (creating) "<folder>/<lockFileName>" without following links and takes the marker.
  // The first instance also listens on the socket; onRaise then runs on the GLib default
  // context for every "raise" a process of the same user sends. UI thread.
  Result Create(const std::filesystem::path& folder, const std::string& lockFileName,
                const std::string& markerName, std::function<void()> onRaise);
  // Releases the lock and stops listening. UI thread.
  void Close();
  bool IsOpen() const { return lockFd_ >= 0; }
  bool IsListening() const { return listenFd_ >= 0; }

  // Asks the instance listening on this marker's socket to bring its window forward. False
  // when the marker is not open, nobody listens or the request could not be sent.
  bool SendRaise() const;
  // The abstract socket name (without the leading NUL): the marker name, the user id and the
  // identity of the lock file, so that instances with another per-user folder never meet.
  const std::string& socketName() const { return socketName_; }

  // Accepts one pending connection and handles it; for the GLib watch. UI thread.
  void AcceptOne_();

 private:
  int lockFd_ = -1;
  int listenFd_ = -1;
  GSource* watch_ = nullptr;
  std::string socketName_;
  std::function<void()> onRaise_;
};

}  // namespace tw::platform
