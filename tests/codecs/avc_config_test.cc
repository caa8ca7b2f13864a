/*
 * Checks that BuildAvcConfig lays out an AVC decoder configuration record. The record holds
 * version 1, the SPS's bytes 1 to 3, then the SPS and PPS, each after a count and a 16-bit length.
 * An SPS that is too short, or missing, gives an empty record.
 */
#include "codecs/avc_config.h"

#include <gtest/gtest.h>

namespace capmux {
namespace {

TEST(BuildAvcConfigTest, RecordLayout) {
  const std::vector<uint8_t> sps = {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9};
  const std::vector<uint8_t> pps = {0x68, 0xEB, 0xE3};
  const std::vector<uint8_t> expected = {
      0x01, 0x64, 0x00, 0x28,                    // version, profile, compatibility, level
      0xFF, 0xE1,                                // 4-byte lengths, one SPS
      0x00, 0x06, 0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9,  // SPS
      0x01, 0x00, 0x03, 0x68, 0xEB, 0xE3,        // one PPS
  };
  EXPECT_EQ(BuildAvcConfig(sps.data(), sps.size(), pps.data(), pps.size()), expected);
  // The 11 bytes of framing are the 6-byte header, the SPS count's 2-byte length, the PPS count
  // and the PPS's 2-byte length.
  EXPECT_EQ(expected.size(), 11 + sps.size() + pps.size());
}

TEST(BuildAvcConfigTest, ShortSpsGivesNoRecord) {
  // Three bytes stop before the fourth, which the header copies as the level.
  const uint8_t sps[] = {0x67, 0x64, 0x00};
  const uint8_t pps[] = {0x68};
  EXPECT_TRUE(BuildAvcConfig(sps, sizeof sps, pps, sizeof pps).empty());
  EXPECT_TRUE(BuildAvcConfig(nullptr, 0, pps, sizeof pps).empty());
}

}  // namespace
}  // namespace capmux
