// The feedback banner: a small box on standard error that asks for bug reports and stars, shown
// on interactive starts at most once a day per user (tracked by a marker file's time).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kavo_nox {

// The program as the banner, the telemetry and the report footer name it.
struct BannerInfo {
  const char* name;
  const char* version;
  const char* repo;
};

// kavo-nox, its release version and the repository address of this build.
const BannerInfo& ProgramBannerInfo();

// Shows the banner when standard output and standard error are terminals, the banner is not
// switched off (LUMETRA_NO_BANNER, NO_BANNER), no CI marker is set and the marker file is
// missing or at least a day old; then rewrites the marker and hands the event banner_shown to
// the telemetry client. Every failure is silent.
void MaybeShowBanner(const BannerInfo& info);

// <profile>/.duckdb/lumetra_banner/<name>, creating the two directories; the empty text when
// there is no profile directory or a directory cannot be created. The profile directory is
// USERPROFILE when set and not empty, else APPDATA when set, else this platform's own.
std::string BannerMarkerPath(const std::string& name);

// Whether a marker written at `modified` keeps the banner quiet at `now` (seconds since 1970):
// the difference of their low 32 bits, modulo 2^32, is at most 86399. A marker dated in the
// future thus gives a huge difference and lets the banner show.
bool MarkerKeepsBannerQuiet(std::int64_t now, std::int64_t modified);

// The nine lines of the box, without line ends.
std::vector<std::string> BuildBannerLines(const BannerInfo& info);

// Writes the lines boxed, every box line w + 4 code points wide, and flushes.
void PrintBanner(const std::vector<std::string>& lines, std::ostream& out);

// Hands banner_shown with the given surface to the telemetry client, when it is enabled.
void SendBannerShown(const BannerInfo& info, const std::string& surface);

// repo + "/issues".
std::string IssuesUrl(const BannerInfo& info);

// "\n-> Unexpected? Please report it: " + IssuesUrl(info).
std::string FormatReportFooter(const BannerInfo& info);

// False when the variable is unset, empty, "0", "false", "FALSE" or "no"; true otherwise.
bool EnvEnabledFlag(const char* name);

}  // namespace kavo_nox
