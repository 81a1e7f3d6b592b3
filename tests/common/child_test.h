// Running one disabled test of this same binary in a fresh process, with environment variables
// set or removed, for behaviour decided once per process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace zu::testcommon {

struct ChildRun {
  int exitCode = -1;   // -1 when the child did not exit normally
  std::string output;  // what it wrote to stdout
};

// Re-executes this test binary running only `test` (a DISABLED_ one, "Suite.DISABLED_Name"), with
// the current environment minus every name in `env`, plus those whose value is not null.
inline ChildRun runChildTest(const std::string& test,
                             const std::vector<std::pair<std::string, const char*>>& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const auto& [name, value] : env)
      replaced = replaced || (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=');
    if (!replaced) vars.emplace_back(*e);
  }
  for (const auto& [name, value] : env)
    if (value) vars.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : vars) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + test;
  std::string alsoDisabled = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv{exe.data(), filter.data(), alsoDisabled.data(), nullptr};

  ChildRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[4096];
  for (ssize_t r; (r = read(fds[0], buf, sizeof buf)) > 0;) run.output.append(buf, static_cast<size_t>(r));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace zu::testcommon
