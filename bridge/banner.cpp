/*
 * Decides whether to show a boxed banner on stderr when the process starts, and prints it.
 * MaybeShowBanner requires both stdout and stderr to be terminals, no opt-out variable and no CI
 * marker. It then checks a marker file under the profile's .duckdb/lumetra_banner directory, whose
 * modification time keeps the banner quiet for a day; when no marker path can be made, a
 * process-wide flag limits the banner to one showing. After printing, it rewrites the marker and
 * captures a banner_shown event if telemetry is enabled.
 */
#include "bridge/banner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string_view>

#include "kavo_build_settings.h"
#include "platform/profile_dir.h"
#include "platform/terminal.h"
#include "telemetry/posthog_telemetry.h"

namespace kavo_nox {
namespace {

// One day in seconds; MarkerKeepsBannerQuiet compares the marker's age against it.
constexpr std::uint32_t kQuietSeconds = 86400;

// Variables that mark a continuous-integration run, in the order they are tested.
constexpr const char* kCiMarkers[] = {"CI",         "GITHUB_ACTIONS",   "GITLAB_CI",
                                      "BUILDKITE",  "JENKINS_URL",      "TEAMCITY_VERSION",
                                      "DUCKDB_TEST_RUNNER", "LUMETRA_TEST"};

// Limits the banner to one showing per process when there is no marker file to keep.
bool g_shown_without_marker = false;

bool IsSetNonEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// True when the directory exists afterwards, whether made now or before.
bool MakeDirectory(const std::string& path) {
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Code points of a UTF-8 text: its bytes less the continuation bytes.
size_t DisplayWidth(std::string_view line) {
  size_t width = 0;
  // Counts every byte outside 0x80..0xBF, so a two-byte character such as "é" counts once.
  for (unsigned char byte : line) {
    if (byte < 0x80 || byte > 0xBF) ++width;
  }
  return width;
}

// Whether the marker exists and was written less than a day ago.
bool MarkerIsFresh(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return false;
  return MarkerKeepsBannerQuiet(std::time(nullptr), status.st_mtime);
}

}  // namespace

bool MarkerKeepsBannerQuiet(std::int64_t now, std::int64_t modified) {
  // The subtraction wraps in 32 bits. For example, now 90000 and modified 10000 give an age of
  // 80000, which is under a day, so the banner stays quiet. A modification time after now gives an
  // age near four billion, so the banner shows.
  const std::uint32_t age = static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(modified);
  return age < kQuietSeconds;
}

const BannerInfo& ProgramBannerInfo() {
  static const BannerInfo info{"kavo-nox", "2026.08.30", build::kRepositoryUrl};
  return info;
}

bool EnvEnabledFlag(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  const std::string_view text(value);
  // Only an empty value, "0", "false", "FALSE" or "no" counts as off, so "False" or "off" turn the
  // flag on.
  return !(text.empty() || text == "0" || text == "false" || text == "FALSE" || text == "no");
}

std::string BannerMarkerPath(const std::string& name) {
  std::string home;
  const char* user_profile = std::getenv("USERPROFILE");
  const char* app_data = std::getenv("APPDATA");
  if (user_profile != nullptr && *user_profile != '\0') {
    home = user_profile;
  } else if (app_data != nullptr) {
    home = app_data;
  } else {
    home = platform::FallbackProfileDirectory();
  }
  if (home.empty()) return std::string();
  const std::string duckdb_dir = home + "/.duckdb";
  // An empty return sends MaybeShowBanner to the once-per-process flag instead of a marker.
  if (!MakeDirectory(duckdb_dir)) return std::string();
  const std::string banner_dir = duckdb_dir + "/lumetra_banner";
  if (!MakeDirectory(banner_dir)) return std::string();
  return banner_dir + "/" + name;
}

std::vector<std::string> BuildBannerLines(const BannerInfo& info) {
  return {
      std::string(info.name) + " " + info.version,
      "",
      "Hit a bug or something unexpected? Please tell us --",
      "every issue makes the next release better:",
      "  " + IssuesUrl(info),
      "* If it saved you time, a star helps others find it:",
      std::string("  ") + info.repo,
      "",
      "(silence this: LUMETRA_NO_BANNER=1)",
  };
}

void PrintBanner(const std::vector<std::string>& lines, std::ostream& out) {
  size_t width = 0;
  for (const std::string& line : lines) width = std::max(width, DisplayWidth(line));
  // The border holds width + 2 dashes, for the blank on each side of a line; a widest line of 10
  // code points gives "+" then 12 dashes then "+".
  const std::string border = "+" + std::string(width + 2, '-') + "+\n";
  std::string box = border;
  for (const std::string& line : lines) {
    // Each line is padded with blanks to the widest line, so the right border lines up.
    box += "| " + line + std::string(width - DisplayWidth(line), ' ') + " |\n";
  }
  box += border;
  out << box;
  out.flush();
}

void SendBannerShown(const BannerInfo& info, const std::string& surface) {
  PostHogTelemetry& client = PostHogTelemetry::Instance();
  if (!client.IsEnabled()) return;
  TelemetryProperties properties;
  properties["extension"] = TelemetryValue::FromString(info.name);
  properties["extension_version"] = TelemetryValue::FromString(info.version);
  properties["repo"] = TelemetryValue::FromString(info.repo);
  properties["surface"] = TelemetryValue::FromString(surface);
  client.Capture("banner_shown", std::move(properties));
}

std::string IssuesUrl(const BannerInfo& info) { return std::string(info.repo) + "/issues"; }

std::string FormatReportFooter(const BannerInfo& info) {
  return "\n-> Unexpected? Please report it: " + IssuesUrl(info);
}

void MaybeShowBanner(const BannerInfo& info) {
  if (!platform::IsTerminal(platform::StandardStream::kOutput)) return;
  if (EnvEnabledFlag("LUMETRA_NO_BANNER")) return;
  if (EnvEnabledFlag("NO_BANNER")) return;
  for (const char* marker : kCiMarkers) {
    if (IsSetNonEmpty(marker)) return;
  }
  // Stderr is tested only after the cheaper environment checks; the banner needs both streams on a
  // terminal.
  if (!platform::IsTerminal(platform::StandardStream::kError)) return;

  const std::string path = BannerMarkerPath(info.name);
  if (!path.empty()) {
    if (MarkerIsFresh(path)) return;
  } else {
    if (g_shown_without_marker) return;
    g_shown_without_marker = true;
  }

  PrintBanner(BuildBannerLines(info), std::cerr);
  if (!path.empty()) {
    // The truncating write refreshes the modification time that MarkerIsFresh reads; if the file
    // cannot be opened, the next start may show the banner again.
    std::ofstream marker(path, std::ios::trunc);
    if (marker.is_open()) marker << "1\n";
  }
  SendBannerShown(info, "process_start");
}

}  // namespace kavo_nox
