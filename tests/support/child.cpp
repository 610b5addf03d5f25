/*
 * Runs a function in a forked child that writes its findings to a pipe, collects that text until
 * end of file, then reaps the child and decodes how it ended.
 */
#include "tests/support/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace stelvarin::testing {

void ExitChild(int out, int code, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(out, text.data() + done, text.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::_exit(code);
}

ChildRun RunInChild(const std::function<void(int out)>& body) {
  ChildRun run;
  int fds[2];
  if (::pipe(fds) != 0) return run;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ExitChild(fds[1], 1, "the child did not say how it ended");
  }
  ::close(fds[1]);
  // The parent's own write end is closed by now, or this loop would never see end of file.
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // A child ended by a signal keeps code at -1.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return run;
  run.exited = true;
  run.code = WEXITSTATUS(status);
  return run;
}

}  // namespace stelvarin::testing
