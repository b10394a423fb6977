// Runs code while no file of this process may grow, as on a full disk: the file-size limit of the
// process is lowered for the time, so a write past it fails (EFBIG) instead of growing the file.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <functional>

namespace kavo_nox::testing_support {

// Runs `body` with the process's file-size limit at `limit` bytes, then puts the limit back.
// SIGXFSZ, which would end the process at the first refused write, is ignored meanwhile.
inline void WithFileSizeLimit(rlim_t limit, const std::function<void()>& body) {
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  sigaction(SIGXFSZ, &ignore, &previous);
  const rlimit lowered{limit, old.rlim_max};
  setrlimit(RLIMIT_FSIZE, &lowered);
  body();
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &previous, nullptr);
}

}  // namespace kavo_nox::testing_support
