/*
 * Checks the word list in full, fifty random codes for their shape, and normalisation against a
 * table of typed forms. Random codes have no fixed value to compare with, so partsOf splits them
 * and each part is checked against what makePairingCode may build it from.
 */
#include "transfer/pairing_code.h"

#include <gtest/gtest.h>

#include <set>

namespace pvx {
namespace {

std::vector<std::string> partsOf(const std::string& code) {
  std::vector<std::string> parts;
  size_t at = 0;
  // The bound is <= so that a trailing blank, or an empty code, yields an empty part; a stray
  // blank therefore shows up in the count of parts.
  while (at <= code.size()) {
    size_t end = code.find(' ', at);
    if (end == std::string::npos) end = code.size();
    parts.push_back(code.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

TEST(PairingCode, TheWordListHolds2048DistinctWords) {
  std::set<std::string> words;
  for (size_t i = 0; i < kPairingWordCount; ++i) {
    std::string w = pairingWord(i);
    EXPECT_EQ(w.size(), 4u) << w;
    words.insert(w);
  }
  EXPECT_EQ(words.size(), kPairingWordCount);
}

TEST(PairingCode, IsSixDigitsAndFiveWordsOfTheList) {
  std::set<std::string> words;
  for (size_t i = 0; i < kPairingWordCount; ++i) words.insert(pairingWord(i));
  std::set<std::string> codes;
  for (int n = 0; n < 50; ++n) {
    auto code = makePairingCode();
    ASSERT_TRUE(code) << code.error().message;
    auto parts = partsOf(*code);
    ASSERT_EQ(parts.size(), 1 + kPairingWordsPerCode) << *code;
    EXPECT_EQ(parts[0].size(), 6u) << *code;
    EXPECT_EQ(parts[0].find_first_not_of("0123456789"), std::string::npos) << *code;
    for (size_t i = 1; i < parts.size(); ++i) EXPECT_TRUE(words.contains(parts[i])) << *code;
    // The receiver works with the normalised form and shows the code as made, so the two must be
    // equal.
    EXPECT_EQ(normalizePairingCode(*code), *code);
    codes.insert(*code);
  }
  // With about 74.9 bits in a code, a repeat among 50 points to a broken draw and not to chance.
  EXPECT_EQ(codes.size(), 50u);
}

TEST(PairingCode, TypedCodesAreBroughtToTheShownForm) {
  const struct {
    const char* typed;
    const char* normal;
  } cases[] = {
      {"042917 bami toke rulo sefa gunu", "042917 bami toke rulo sefa gunu"},
      {"  042917   BAMI Toke\trulo\nsefa gunu  ", "042917 bami toke rulo sefa gunu"},
      {"042917-bami-toke-rulo-sefa-gunu", "042917 bami toke rulo sefa gunu"},
      {"042917.bami.toke.rulo.sefa.gunu\r\n", "042917 bami toke rulo sefa gunu"},
      {"", ""},
      {" - ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizePairingCode(c.typed), c.normal) << c.typed;
}

}  // namespace
}  // namespace pvx
