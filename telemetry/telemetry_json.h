// The JSON texts of telemetry: string literals, property objects, event objects and the body of
// one batch request, plus the UTC time stamps events carry. No white space is written except the
// one space after each colon of a property object.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/telemetry_event.h"
#include "telemetry/telemetry_value.h"

namespace kavo_nox {

// `text` as a JSON string literal: the quote and backslash escaped, \b \t \n \f \r for their
// control bytes, \u00XX (lower-case hex) for the other bytes below 0x20; every other byte, 0x7F
// and invalid UTF-8 included, is copied unchanged; "/" is not escaped.
std::string TelemetryJsonQuote(std::string_view text);

// The properties as a JSON object in key order: "{", entries `"key": value` joined by ",", "}".
// Double values print with "%.17g" (NaN and infinities as 0); RawJson texts go in unchanged.
std::string PropertiesToJson(const TelemetryProperties& properties);

// One event object: {"event":..,"distinct_id":..,"properties":{..},"timestamp":..}; an empty
// timestamp is replaced by CurrentUtcTimestamp().
std::string TelemetryEventToJson(const TelemetryEvent& event);

// The body of one batch request: {"api_key":..,"batch":[event objects of [first, end)]}.
// Requires first <= end <= events.size().
std::string BuildBatchBody(const std::string& api_key, const std::vector<TelemetryEvent>& events,
                           std::size_t first, std::size_t end);

// `time` in UTC to the second as "%FT%TZ" (20 characters, e.g. 2026-05-04T10:20:30Z).
std::string FormatUtcTimestamp(std::time_t time);

// FormatUtcTimestamp of the current time.
std::string CurrentUtcTimestamp();

}  // namespace kavo_nox
