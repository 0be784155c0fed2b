/*
 * Draws one-time pairing codes and brings typed ones to the same form. makePairingCode takes its
 * number and its words from separate uniformBelow draws, and pairingWord spells a word from the
 * bits of its index. normalizePairingCode leaves a fresh code unchanged, so a shown code and a
 * typed one end up equal.
 */
#include "transfer/pairing_code.h"

#include <cstdint>

#include "platform/system_random.h"

namespace pvx {

namespace {

// 16 first consonants, 4 vowels, 8 middle consonants, 4 last vowels: 2,048
// words such as "bami" or "toke". The letters are chosen so that no two words
// sound alike when read aloud.
constexpr std::string_view kFirst[16] = {"b", "d", "f", "g", "h", "k", "l", "m",
                                         "n", "p", "r", "s", "t", "v", "w", "z"};
constexpr std::string_view kVowel[4] = {"a", "e", "i", "o"};
constexpr std::string_view kMiddle[8] = {"b", "d", "k", "l", "m", "n", "r", "s"};
constexpr std::string_view kLast[4] = {"a", "e", "o", "u"};
static_assert(std::size(kFirst) * std::size(kVowel) * std::size(kMiddle) * std::size(kLast) == kPairingWordCount);

// A uniform number below limit, without the bias of a plain remainder.
Result<uint32_t> uniformBelow(uint32_t limit) {
  // Values from the last whole multiple of limit upwards are drawn again. For a limit of 1,000,000
  // unbiased is 4,294,000,000, so each remainder has exactly 4,294 values behind it.
  const uint32_t unbiased = UINT32_MAX - UINT32_MAX % limit;
  for (;;) {
    uint32_t value = 0;
    if (auto s = systemRandom(&value, sizeof value); !s) return fail(s.error());
    if (value < unbiased) return value % limit;
  }
}

}  // namespace

std::string pairingWord(size_t index) {
  index %= kPairingWordCount;
  std::string word;
  // From the top, 4 bits pick the first consonant, 2 the vowel, 3 the middle consonant and 2 the
  // last vowel: 1641 splits into 12, 3, 2 and 1 and gives "toke".
  word += kFirst[index >> 7];
  word += kVowel[(index >> 5) & 3];
  word += kMiddle[(index >> 2) & 7];
  word += kLast[index & 3];
  return word;
}

Result<std::string> makePairingCode() {
  auto number = uniformBelow(kPairingNumberLimit);
  if (!number) return fail("could not draw a pairing code: " + number.error().message);
  std::string digits = std::to_string(*number);
  std::string code = std::string(6 - digits.size(), '0') + digits;
  for (size_t i = 0; i < kPairingWordsPerCode; ++i) {
    auto word = uniformBelow(kPairingWordCount);
    if (!word) return fail("could not draw a pairing code: " + word.error().message);
    code += ' ';
    code += pairingWord(*word);
  }
  return code;
}

std::string normalizePairingCode(std::string_view typed) {
  std::string out;
  bool gap = false;
  for (char c : typed) {
    const bool part = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!part) {
      // A separator is remembered, not written, and goes out before the next part: runs become one
      // blank, and leading or trailing ones vanish.
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace pvx
