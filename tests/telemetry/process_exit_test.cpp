// Process-wide effects of the telemetry client, each checked in a child process of its own:
// the SIGPIPE disposition (a test server would set it too, so none may exist there) and the
// exit of a process with events still pending.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "telemetry/posthog_telemetry.h"

namespace kavo_nox {
namespace {

// Runs `body` in a forked child, which ends with the exit code `body` returns; gives the
// child's wait status.
int RunInChild(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) std::_Exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

// Writes to a pipe whose reading end is closed: 0 when the write fails with EPIPE; a process
// that does not ignore SIGPIPE is killed instead.
int WriteToBrokenPipe() {
  int fds[2];
  if (pipe(fds) != 0) return 3;
  close(fds[0]);
  const ssize_t written = write(fds[1], "x", 1);
  return written == -1 && errno == EPIPE ? 0 : 4;
}

void NoOpHandler(int) {}

TEST(ProcessExit, CreatingAClientIgnoresSigpipeForTheWholeProcess) {
  struct Case {
    const char* name;
    bool create_client;
    bool own_handler;
    bool survives;
  };
  const Case cases[] = {
      {"no client: a broken pipe kills the process", false, false, false},
      {"client created: the write fails with EPIPE", true, false, true},
      {"program's own handler: kept", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = RunInChild([&] {
      signal(SIGPIPE, c.own_handler ? NoOpHandler : SIG_DFL);
      if (c.create_client) PostHogTelemetry client(PostHogClientOptions{});
      struct sigaction now {};
      sigaction(SIGPIPE, nullptr, &now);
      if (c.own_handler && now.sa_handler != NoOpHandler) return 5;
      return WriteToBrokenPipe();
    });
    if (c.survives) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    }
  }
}

TEST(ProcessExit, ExitWithEventsPendingEndsTheProcessNormally) {
  const int status = RunInChild([]() -> int {
    // The process-wide client has the build's endpoint: it must never send from a test.
    setenv("LUMETRA_DISABLE_TELEMETRY", "1", 1);
    PostHogTelemetry& client = PostHogTelemetry::Instance();
    for (int i = 0; i < 1000; ++i)
      client.Capture("pending_at_exit", {{"i", TelemetryValue::FromInt(i)}});
    client.GroupIdentify("deployment", "d", {});
    std::exit(7);  // runs the exit hook, which stops the worker and drops the rest
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace kavo_nox
