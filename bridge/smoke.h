// The --smoke self-check: the RFC function interface's version and a private in-memory store
// asked for DuckDB's version. Needs no gateway and logs nothing.
#pragma once

namespace kavo_nox {

// Prints "kavo-nox smoke ok: ..." to standard output and returns 0, or a "kavo-nox smoke
// FAILED: ..." line to standard error and returns 1.
int RunSmokeTest();

}  // namespace kavo_nox
