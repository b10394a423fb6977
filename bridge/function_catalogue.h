// The nine function modules: their descriptions for the RFC engine and their installation.
#pragma once

#include <string>

#include "kavo-proto-nwrfc/nwrfc.h"

namespace kavo_nox {

// The descriptions of the nine modules, each created once through the function interface and
// kept for the life of the process (a second call returns the same handle). Every import is an
// optional STRING (IV_XDATA: XSTRING), every export a STRING (EV_XDATA: XSTRING), but for the
// CHAR parameters of STFC_CONNECTION (255 characters). Throws ThrowRfcError's exceptions.
RFC_FUNCTION_DESC_HANDLE StfcConnectionFunctionDesc();
RFC_FUNCTION_DESC_HANDLE QueryFunctionDesc();
RFC_FUNCTION_DESC_HANDLE IngestFunctionDesc();
RFC_FUNCTION_DESC_HANDLE SnapshotMergeFunctionDesc();
RFC_FUNCTION_DESC_HANDLE OpenFunctionDesc();
RFC_FUNCTION_DESC_HANDLE FetchFunctionDesc();
RFC_FUNCTION_DESC_HANDLE CloseFunctionDesc();
RFC_FUNCTION_DESC_HANDLE CdcPlanFunctionDesc();
RFC_FUNCTION_DESC_HANDLE CdcApplyFunctionDesc();

// Creates the process-wide store on db_path (in memory when empty) with the boot SQL, replacing
// and destroying an earlier one, then installs the nine function modules with their handlers.
// Throws the store's errors, or a std::runtime_error from ThrowRfcError when the engine refuses
// a description or an installation.
void InstallHandlers(const std::string& db_path, const std::string& init_sql);

}  // namespace kavo_nox
