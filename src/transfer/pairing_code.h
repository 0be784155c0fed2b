#pragma once
// The one-time code that pairs a sending machine with a receiving one: a
// six-digit number and five words, read aloud from one screen and typed on
// the other. The key of the transfer is derived from it; it is never logged
// and never sent.

#include <string>
#include <string_view>

#include "base/error.h"

namespace pvx {

// The words of the codes: 2,048 of them (11 bits each), made of two syllables
// so that each can be said and spelt without doubt.
constexpr size_t kPairingWordCount = 2048;
constexpr size_t kPairingWordsPerCode = 5;
// Six digits (about 19.9 bits) and five words (55 bits): about 74.9 bits.
constexpr unsigned kPairingNumberLimit = 1000000;

// The index-th word of the list.
std::string pairingWord(size_t index);

// A fresh code from the system's random source, as shown: "042917 bami toke
// rulo sefa gunu". Fails with the random source's error.
Result<std::string> makePairingCode();

// The code as typed brought to the form it was shown in: letters in lower
// case, the parts separated by one blank whatever separated them (blanks,
// hyphens, dots). Text that is no code comes back normalised the same way;
// it simply does not match.
std::string normalizePairingCode(std::string_view typed);

}  // namespace pvx
