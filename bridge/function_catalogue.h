// The nine function modules: their descriptions for the RFC engine and their installation.
#pragma once

#include <string>

namespace kavo_nox {

// Creates the process-wide store on db_path (in memory when empty) with the boot SQL, replacing
// and destroying an earlier one, then installs the nine function modules with their handlers.
// Throws the store's errors, or a std::runtime_error from ThrowRfcError when the engine refuses
// a description or an installation.
void InstallHandlers(const std::string& db_path, const std::string& init_sql);

}  // namespace kavo_nox
