#pragma once
// Starting another program beside a test or a benchmark (the real program, a JACK server) with
// an environment of its own: standard output discarded, standard error written to a file.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace tw::test {

// This process's environment without the entries that start with any of `dropPrefixes`
// (e.g. "LOCALAPPDATA=").
inline std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& dropPrefixes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool drop = false;
    for (const std::string& prefix : dropPrefixes) drop = drop || entry.rfind(prefix, 0) == 0;
    if (!drop) env.push_back(std::move(entry));
  }
  return env;
}

// Starts `args[0]` (looked up on PATH) with `args` and exactly `env`, in `cwd` (empty: this
// process's folder). The child's pid, or -1 when it could not be started.
inline pid_t SpawnProgram(std::vector<std::string> args, std::vector<std::string> env,
                          const std::filesystem::path& cwd, const std::filesystem::path& err) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace tw::test
