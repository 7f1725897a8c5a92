#pragma once
// Folders that only this user may enter, and files written into them whole: the recovery
// checkpoints keep an unsaved session there, so a link planted in their place or a folder of
// another user is refused, never followed.
#include <string>

namespace tw::platform {

// Creates the folder `path` (mode 0700) when it is missing; its parent must exist. An existing
// entry must be a real folder (not a link) owned by this user; a looser mode is tightened to
// 0700. False with a reason in `error` otherwise. Any thread.
bool EnsurePrivateFolder(const std::string& path, std::string& error);

// Creates the folder `path` (mode 0700, missing parents with the mode the umask gives) and
// tightens an existing folder of this user to 0700. Unlike EnsurePrivateFolder a link to a folder
// is followed: the per-user folder may be kept elsewhere. False with a reason in `error` when
// no folder of this user can be had there. Any thread.
bool EnsureUserOnlyFolder(const std::string& path, std::string& error);

// Whether `path` is a real folder (not a link) owned by this user. False with an empty `error`
// when nothing exists there, with a reason when something else does. Any thread.
bool IsPrivateFolder(const std::string& path, std::string& error);

// Makes `path` a file only this user may read and write: creates it empty with mode 0600 when
// it is missing, and takes group and other access from an existing regular file of this user.
// A link, anything but a regular file, or a file of another user there is refused. False with a
// reason in `error` otherwise. Any thread.
bool EnsurePrivateFile(const std::string& path, std::string& error);

// Takes group and other access from every regular file and folder of this user below
// `folder`, its subfolders included; links are neither followed nor changed. Returns how many
// files and folders it changed. Any thread.
int KeepEntriesBelowToOwner(const std::string& folder);

// Writes `bytes` to "<path>.tmp" (created 0600, never through a link), syncs it and renames it
// over `path`, then syncs the folder. On failure the temporary file is removed and `errorCode`
// holds the errno (0 when the write itself failed without one). `renameFailed` tells a failed
// rename from a failed write. Any thread.
bool ReplacePrivateFile(const std::string& path, const std::string& bytes, int& errorCode, bool& renameFailed);

}  // namespace tw::platform
