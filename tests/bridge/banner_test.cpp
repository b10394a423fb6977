/*
 * Tests the startup banner. It covers the lines BuildBannerLines gives, the box PrintBanner draws
 * around them, the report footer, how environment flags read as on or off, the one-day quiet
 * window of the marker file, and where BannerMarkerPath puts that marker. BannerMarkerTest gives
 * each marker test a fresh temporary directory and clears USERPROFILE and APPDATA before and after
 * it.
 */
#include "bridge/banner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

namespace kavo_nox {
namespace {

// Counts every byte that is not a UTF-8 continuation byte (0x80 to 0xBF), so each encoded code
// point counts once. "\xC3\xA9" counts as 1.
size_t CodePoints(const std::string& line) {
  size_t count = 0;
  for (unsigned char byte : line) count += (byte < 0x80 || byte > 0xBF) ? 1 : 0;
  return count;
}

TEST(Banner, LinesNameTheProgramIssuesAndRepository) {
  const BannerInfo info{"kavo-nox", "2026.08.30", "https://example.org/repo"};
  const std::vector<std::string> lines = BuildBannerLines(info);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "kavo-nox 2026.08.30");
  EXPECT_EQ(lines[4], "  https://example.org/repo/issues");
  EXPECT_EQ(lines[6], "  https://example.org/repo");
  EXPECT_EQ(lines[8], "(silence this: LUMETRA_NO_BANNER=1)");
}

TEST(Banner, BoxBordersLineUpInCodePointsWithMultiByteText) {
  const BannerInfo info{"kavo-nox", "2026.08.30",
                        "https://example.org/\xC3\xA9\xC3\xA9\xC3\xA9-a-rather-long-repository-name"};
  std::ostringstream out;
  PrintBanner(BuildBannerLines(info), out);
  std::istringstream box(out.str());
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(box, line)) lines.push_back(line);
  // Nine banner lines plus a top and a bottom border line.
  ASSERT_EQ(lines.size(), 11u);
  const size_t width = CodePoints(lines[0]);
  // The issues line is the widest: the box adds a border and a blank on each side.
  EXPECT_EQ(width, CodePoints(std::string("  ") + info.repo + "/issues") + 4);
  for (const std::string& l : lines) EXPECT_EQ(CodePoints(l), width) << l;
  EXPECT_EQ(lines[0], lines[10]);
  EXPECT_EQ(lines[0].front(), '+');
  EXPECT_EQ(lines[1].substr(0, 2), "| ");
}

TEST(Banner, ReportFooterStartsWithALineFeed) {
  const BannerInfo info{"kavo-nox", "2026.08.30", "https://example.org/repo"};
  EXPECT_EQ(FormatReportFooter(info),
            "\n-> Unexpected? Please report it: https://example.org/repo/issues");
}

TEST(Banner, EnabledFlagIsOffOnlyForTheListedWords) {
  const struct {
    const char* value;
    bool enabled;
  } cases[] = {{"1", true},     {"yes", true},  {"No", true},  {"off", true}, {"0", false},
               {"false", false}, {"FALSE", false}, {"no", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("KAVO_TEST_FLAG", c.value, 1);
    EXPECT_EQ(EnvEnabledFlag("KAVO_TEST_FLAG"), c.enabled);
  }
  unsetenv("KAVO_TEST_FLAG");
  // A variable that is not set also reads as off.
  EXPECT_FALSE(EnvEnabledFlag("KAVO_TEST_FLAG"));
}

TEST(Banner, MarkerKeepsItQuietForLessThanADayOnly) {
  const int64_t now = 1790000000;
  const struct {
    int64_t modified;
    bool quiet;
  } cases[] = {
      {now, true},          {now - 86399, true},  {now - 86400, false},
      {now - 400000, false}, {now + 3600, false},  // dated in the future: shown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(now - c.modified);
    EXPECT_EQ(MarkerKeepsBannerQuiet(now, c.modified), c.quiet);
  }
  // Only the low 32 bits count: an hour-old marker across the 32-bit wrap keeps it quiet.
  const int64_t wrap = int64_t{1} << 32;
  // The low 32 bits of these two values are 1800 and 2^32 - 1800. A quiet result follows only if
  // the age is taken modulo 2^32, which gives 3600 seconds.
  EXPECT_TRUE(MarkerKeepsBannerQuiet(wrap + 1800, wrap - 1800));
}

class BannerMarkerTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("kavo-banner-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "profile");
    std::filesystem::create_directories(root_ / "appdata");
    unsetenv("USERPROFILE");
    unsetenv("APPDATA");
  }
  void TearDown() override {
    unsetenv("USERPROFILE");
    unsetenv("APPDATA");
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
};

TEST_F(BannerMarkerTest, UserProfileComesFirstAndDirectoriesAreCreated) {
  setenv("USERPROFILE", (root_ / "profile").c_str(), 1);
  setenv("APPDATA", (root_ / "appdata").c_str(), 1);
  const std::string path = BannerMarkerPath("kavo-nox");
  // USERPROFILE is used before APPDATA when both are set, and the .duckdb/lumetra_banner
  // directories are created under it.
  EXPECT_EQ(path, (root_ / "profile" / ".duckdb" / "lumetra_banner" / "kavo-nox").string());
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "profile" / ".duckdb" / "lumetra_banner"));
}

TEST_F(BannerMarkerTest, EmptyUserProfileFallsBackToAppData) {
  setenv("USERPROFILE", "", 1);
  setenv("APPDATA", (root_ / "appdata").c_str(), 1);
  EXPECT_EQ(BannerMarkerPath("kavo-nox"),
            (root_ / "appdata" / ".duckdb" / "lumetra_banner" / "kavo-nox").string());
}

TEST_F(BannerMarkerTest, MissingProfileDirectoryGivesNoMarker) {
  setenv("USERPROFILE", (root_ / "does-not-exist").c_str(), 1);
  EXPECT_EQ(BannerMarkerPath("kavo-nox"), "");
  // A profile directory that does not exist gives an empty path, and that directory is not
  // created.
  EXPECT_FALSE(std::filesystem::exists(root_ / "does-not-exist"));
}

TEST_F(BannerMarkerTest, WithoutPortableVariablesHomeIsThisPlatformsProfile) {
  // With both variables unset, the path is built under HOME.
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(BannerMarkerPath("kavo-nox"),
            std::string(home) + "/.duckdb/lumetra_banner/kavo-nox");
}

}  // namespace
}  // namespace kavo_nox
