// The engine's function interface, shaped like a NetWeaver RFC SDK: integer handles, return codes
// and error-info records. The bridge application reaches the engine only through these functions,
// and the engine calls back only through the installed RFC_SERVER_FUNCTION handlers.
//
// Conventions shared by every function below:
// - Texts are SAP_UC (UTF-16 code units) with an explicit length or a terminating zero unit.
// - Handles are opaque pointer-sized values holding a registry number; a handle is valid while its
//   registry holds an entry under it, and numbers are never reused within a process.
// - On failure a function fills the caller's RFC_ERROR_INFO (when one is given), leaves the
//   caller's output buffers and length outputs untouched, changes nothing in the registries and
//   returns the failure code (RfcCreateFunctionDesc and RfcCreateServer return a null handle).
// - On success the value accessors (RfcGet*/RfcSet*) and the two text conversions set the
//   caller's RFC_ERROR_INFO to zeros; every other function leaves it as it was.
// - Any thread may call any function at any time.
#ifndef KAVO_PROTO_NWRFC_NWRFC_H_
#define KAVO_PROTO_NWRFC_NWRFC_H_

#include <cstdint>

// One UTF-16 code unit. Deliberately not wchar_t, whose width differs between platforms.
typedef char16_t SAP_UC;
static_assert(sizeof(SAP_UC) == 2, "SAP_UC is a 16-bit unit");

typedef unsigned char SAP_RAW;
typedef unsigned char RFC_BYTE;

// Return codes. Signed, so that a handler's -1 stays -1.
enum RFC_RC : int {
  RFC_OK = 0,
  RFC_COMMUNICATION_FAILURE = 1,
  RFC_ABAP_MESSAGE = 4,
  RFC_ABAP_EXCEPTION = 5,
  RFC_INVALID_HANDLE = 13,
  RFC_EXTERNAL_FAILURE = 15,
  RFC_NOT_FOUND = 17,
  RFC_ILLEGAL_STATE = 19,
  // Also the code of a caller's buffer that is too small (key "RFC_BUFFER_TOO_SMALL").
  RFC_INVALID_PARAMETER = 20,
};

enum RFC_ERROR_GROUP : uint32_t {
  COMMUNICATION_FAILURE = 4,
  EXTERNAL_RUNTIME_FAILURE = 5,
};

// Filled by the engine on failure (code, group, key, message; the ABAP message fields zeroed) and
// by a handler that returns a code other than RFC_OK. A text ends at its first zero unit or at the
// end of its array; the engine always leaves a zero unit after the key and the message.
struct RFC_ERROR_INFO {
  uint32_t code;
  uint32_t group;
  SAP_UC key[128];
  SAP_UC message[512];
  SAP_UC abapMsgClass[21];
  SAP_UC abapMsgType[2];
  SAP_UC abapMsgNumber[4];
  SAP_UC abapMsgV1[51];
  SAP_UC abapMsgV2[51];
  SAP_UC abapMsgV3[51];
  SAP_UC abapMsgV4[51];
};

// Handles. Each kind is its own pointer type; the value is the registry number, not an address.
struct RfcConnectionHandleTag;
struct RfcServerHandleTag;
struct RfcFunctionDescHandleTag;
struct RfcFunctionHandleTag;
struct RfcTypeDescHandleTag;
typedef RfcConnectionHandleTag* RFC_CONNECTION_HANDLE;  // always null in handler calls
typedef RfcServerHandleTag* RFC_SERVER_HANDLE;
typedef RfcFunctionDescHandleTag* RFC_FUNCTION_DESC_HANDLE;
typedef RfcFunctionHandleTag* RFC_FUNCTION_HANDLE;
typedef RfcTypeDescHandleTag* RFC_TYPE_DESC_HANDLE;  // accepted in descriptions, never read

enum RFCTYPE : uint32_t {
  RFCTYPE_CHAR = 0,
  RFCTYPE_DATE = 1,
  RFCTYPE_BCD = 2,
  RFCTYPE_TIME = 3,
  RFCTYPE_BYTE = 4,
  RFCTYPE_TABLE = 5,
  RFCTYPE_NUM = 6,
  RFCTYPE_FLOAT = 7,
  RFCTYPE_INT = 8,
  RFCTYPE_INT2 = 9,
  RFCTYPE_INT1 = 10,
  RFCTYPE_STRUCTURE = 17,
  RFCTYPE_DECF16 = 23,
  RFCTYPE_DECF34 = 24,
  RFCTYPE_STRING = 29,
  RFCTYPE_XSTRING = 30,
  RFCTYPE_INT8 = 31,
};

enum RFC_DIRECTION : uint32_t {
  RFC_IMPORT = 0x01,
  RFC_EXPORT = 0x02,
  RFC_CHANGING = 0x03,
  RFC_TABLES = 0x07,
};

// A parameter of a function description. The engine reads only name, type, direction, nucLength
// and ucLength; the byte length it keeps is ucLength, or 2 * nucLength when ucLength is 0.
struct RFC_PARAMETER_DESC {
  SAP_UC name[31];  // ends at the first zero unit, or fills all 31 units
  RFCTYPE type;
  RFC_DIRECTION direction;
  uint32_t nucLength;
  uint32_t ucLength;
  uint32_t decimals;
  RFC_TYPE_DESC_HANDLE typeDescHandle;
  SAP_UC defaultValue[31];
  SAP_UC parameterText[80];
  RFC_BYTE optional;
  void* extendedDescription;
};

// A name and value pair for RfcCreateServer; names are matched without regard to ASCII case.
struct RFC_CONNECTION_PARAMETER {
  const SAP_UC* name;
  const SAP_UC* value;
};

// An installed handler. Called with a null connection handle, the function handle of the call
// (valid only until the handler returns) and an error-info record set to zeros.
typedef RFC_RC (*RFC_SERVER_FUNCTION)(RFC_CONNECTION_HANDLE rfcHandle,
                                      RFC_FUNCTION_HANDLE funcHandle, RFC_ERROR_INFO* errorInfo);

enum RFC_SERVER_STATE : uint32_t {
  RFC_SERVER_INITIAL = 0,
  RFC_SERVER_STARTING = 1,
  RFC_SERVER_RUNNING = 2,
  RFC_SERVER_BROKEN = 3,
  RFC_SERVER_STOPPING = 4,
  RFC_SERVER_STOPPED = 5,
};

struct RFC_STATE_CHANGE {
  RFC_SERVER_STATE oldState;
  RFC_SERVER_STATE newState;
};

// Accepted by RfcAddServerStateChangedListener and never called: the engine reports no state
// changes.
typedef void (*RFC_SERVER_STATE_CHANGE_LISTENER)(RFC_SERVER_HANDLE serverHandle,
                                                 RFC_STATE_CHANGE* stateChange);

// Called on a registration's worker thread when the engine gives something up on its own that
// the server's operator must hear of: a call larger than the server's max_call_bytes, which the
// registration drops before registering anew. errorInfo carries RFC_COMMUNICATION_FAILURE and a
// message naming the registration, the call's size and the limit; it is valid for the call only.
typedef void (*RFC_SERVER_ERROR_LISTENER)(RFC_SERVER_HANDLE serverHandle,
                                          RFC_ERROR_INFO* errorInfo);

// ---- Version -------------------------------------------------------------------------------

// Returns the zero-terminated text "kavo-proto 0.0.1", valid for the life of the process. Each
// output that is not null receives its own component of 0.0.1 (major, minor, patch level).
// Cannot fail.
const SAP_UC* RfcGetVersion(uint32_t* majorVersion, uint32_t* minorVersion, uint32_t* patchLevel);

// ---- Function descriptions and installed functions -----------------------------------------

// Creates an empty description named `name` (zero-terminated, upper-cased for ASCII letters).
// An empty name is accepted. Null `name`: RFC_INVALID_PARAMETER, null handle.
RFC_FUNCTION_DESC_HANDLE RfcCreateFunctionDesc(const SAP_UC* name, RFC_ERROR_INFO* errorInfo);

// Appends a parameter (its name upper-cased) to the description. Errors: null paramDescr
// (RFC_INVALID_PARAMETER), unknown description handle (RFC_INVALID_HANDLE).
RFC_RC RfcAddParameter(RFC_FUNCTION_DESC_HANDLE funcDesc, const RFC_PARAMETER_DESC* paramDescr,
                       RFC_ERROR_INFO* errorInfo);

// Installs `serverFunction` for a copy of the description as it stands now, replacing an earlier
// installation under the same name. sysId is not read. Errors: unknown description handle
// (RFC_INVALID_HANDLE), null serverFunction (RFC_INVALID_PARAMETER); nothing is stored then.
RFC_RC RfcInstallServerFunction(const SAP_UC* sysId, RFC_FUNCTION_DESC_HANDLE funcDescHandle,
                                RFC_SERVER_FUNCTION serverFunction, RFC_ERROR_INFO* errorInfo);

// ---- Server handles --------------------------------------------------------------------------

// Creates a server that is not running from the pairs program_id (required), gwhost, gwserv,
// reg_count and max_call_bytes (the most bytes one incoming call may bring; a positive decimal
// number, anything else or none gives 1073741824); other names are ignored. Nothing is
// contacted. Missing program_id: RFC_INVALID_PARAMETER, null handle.
RFC_SERVER_HANDLE RfcCreateServer(const RFC_CONNECTION_PARAMETER* connectionParams,
                                  uint32_t paramCount, RFC_ERROR_INFO* errorInfo);

// Accepts the listener for a known server and never calls it. Unknown handle: RFC_INVALID_HANDLE.
RFC_RC RfcAddServerStateChangedListener(RFC_SERVER_HANDLE serverHandle,
                                        RFC_SERVER_STATE_CHANGE_LISTENER listener,
                                        RFC_ERROR_INFO* errorInfo);

// Sets the listener told of what the server's registrations give up on their own (see
// RFC_SERVER_ERROR_LISTENER), from the next launch on; null takes it away. Unknown handle:
// RFC_INVALID_HANDLE.
RFC_RC RfcAddServerErrorListener(RFC_SERVER_HANDLE serverHandle, RFC_SERVER_ERROR_LISTENER listener,
                                 RFC_ERROR_INFO* errorInfo);

// Starts the registrations and returns once each has reported its first attempt. Errors: unknown
// handle (RFC_INVALID_HANDLE), already launched or nothing installed (RFC_ILLEGAL_STATE), a failed
// registration (RFC_COMMUNICATION_FAILURE; the server stays not running).
RFC_RC RfcLaunchServer(RFC_SERVER_HANDLE serverHandle, RFC_ERROR_INFO* errorInfo);

// Stops the registrations and waits for every worker to end, also when another shutdown of the
// server is already stopping them; the server can be launched again. `timeout` is not read.
// Unknown handle: RFC_INVALID_HANDLE.
RFC_RC RfcShutdownServer(RFC_SERVER_HANDLE serverHandle, uint32_t timeout,
                         RFC_ERROR_INFO* errorInfo);

// Stops a running server, waits for its workers (those a shutdown is still stopping included)
// and forgets the handle. Unknown handle: RFC_INVALID_HANDLE.
RFC_RC RfcDestroyServer(RFC_SERVER_HANDLE serverHandle, RFC_ERROR_INFO* errorInfo);

// ---- Field values of a function handle -------------------------------------------------------
// Field names are zero-terminated and matched after upper-casing ASCII letters. A getter on a name
// without a value, or on an unknown or released handle, fails with RFC_NOT_FOUND; a setter on an
// unknown or released handle fails with RFC_INVALID_HANDLE. A null name: RFC_INVALID_PARAMETER.
// Buffers must hold at least as many units or bytes as their length argument announces.

// Writes the field's text form without a terminator; the rest of the buffer is not touched.
RFC_RC RfcGetChars(RFC_FUNCTION_HANDLE dataHandle, const SAP_UC* name, SAP_UC* charBuffer,
                   uint32_t bufferLength, RFC_ERROR_INFO* errorInfo);

// Writes the field's text form and a zero unit; stringLength (if given) receives the units
// written without the terminator.
RFC_RC RfcGetString(RFC_FUNCTION_HANDLE dataHandle, const SAP_UC* name, SAP_UC* stringBuffer,
                    uint32_t bufferLength, uint32_t* stringLength, RFC_ERROR_INFO* errorInfo);

// The length of the field's text form in SAP_UC units (for byte values: the number of bytes).
RFC_RC RfcGetStringLength(RFC_FUNCTION_HANDLE dataHandle, const SAP_UC* name,
                          uint32_t* stringLength, RFC_ERROR_INFO* errorInfo);

// Writes the field's bytes (a text as its UTF-8 bytes).
RFC_RC RfcGetXString(RFC_FUNCTION_HANDLE dataHandle, const SAP_UC* name, SAP_RAW* byteBuffer,
                     uint32_t bufferLength, uint32_t* xstringLength, RFC_ERROR_INFO* errorInfo);

// Stores exactly valueLength units as the field's text (a null value stores the empty text).
RFC_RC RfcSetChars(RFC_FUNCTION_HANDLE dataHandle, const SAP_UC* name, const SAP_UC* charValue,
                   uint32_t valueLength, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcSetString(RFC_FUNCTION_HANDLE dataHandle, const SAP_UC* name, const SAP_UC* stringValue,
                    uint32_t valueLength, RFC_ERROR_INFO* errorInfo);

// Stores exactly valueLength bytes as the field's value (a null value stores no bytes).
RFC_RC RfcSetXString(RFC_FUNCTION_HANDLE dataHandle, const SAP_UC* name, const SAP_RAW* byteValue,
                     uint32_t valueLength, RFC_ERROR_INFO* errorInfo);

// ---- Text conversion -------------------------------------------------------------------------

// Converts exactly sapucLen units (zero units included; unpaired surrogates become U+FFFD) to
// UTF-8 followed by one zero byte. *utf8BufferLength must be at least the byte count plus one;
// it is not updated. resultLength (if given) receives the byte count without the zero byte.
// Errors: null input or null output buffer (RFC_INVALID_PARAMETER), buffer too small.
RFC_RC RfcSAPUCToUTF8(const SAP_UC* sapucStr, uint32_t sapucLen, RFC_BYTE* utf8,
                      uint32_t* utf8BufferLength, uint32_t* resultLength,
                      RFC_ERROR_INFO* errorInfo);

// Decodes exactly utf8Len bytes (each maximal ill-formed subpart becomes U+FFFD) and writes the
// units and a zero unit. *sapucSize is the output's room in units, terminator included; it is
// not updated. resultLength (if given) receives the units written without the terminator.
RFC_RC RfcUTF8ToSAPUC(const RFC_BYTE* utf8, uint32_t utf8Len, SAP_UC* sapucStr, uint32_t* sapucSize,
                      uint32_t* resultLength, RFC_ERROR_INFO* errorInfo);

#endif  // KAVO_PROTO_NWRFC_NWRFC_H_
