# Settings chosen when the program is built, written once into a generated header.

set(KAVO_REPOSITORY_URL "https://github.com/kavo-nox/kavo-nox-server" CACHE STRING
    "The project's repository address (usage text, banner, start-up line, report footer)")
set(telemetry_endpoint "https://eu.i.posthog.com" CACHE STRING
    "Telemetry ingestion endpoint, exactly https://host[:port]; empty turns sending off")
set(telemetry_api_key "" CACHE STRING "Telemetry project key; empty turns sending off")
set(telemetry_id_salt "kavo-nox-telemetry-id-v1" CACHE STRING "Salt of the telemetry id digest")
set(KAVO_ASXML_NAMESPACE "http://www.sap.com/abapxml" CACHE STRING "Namespace URI of asXML documents")

string(TOLOWER "${CMAKE_SYSTEM_NAME}" KAVO_TARGET_OS)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(KAVO_TARGET_ARCH "amd64")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(KAVO_TARGET_ARCH "arm64")
else()
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" KAVO_TARGET_ARCH)
endif()

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/kavo_build_settings.h @ONLY)
add_library(kavo_build_settings INTERFACE)
target_include_directories(kavo_build_settings INTERFACE ${PROJECT_BINARY_DIR}/generated)
