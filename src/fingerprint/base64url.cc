/*
 * Converts bytes to the URL-safe base64 alphabet and back, in pieces of any size and without
 * padding. Both classes carry an unfinished group from one update to the next: the encoder keeps
 * up to two bytes, the decoder up to three characters. finish must follow the last update, as it
 * deals with that remainder. Output is appended to the caller's string, and the two free functions
 * run the whole sequence on one text.
 */
#include "fingerprint/base64url.h"

#include <array>

namespace pvx {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Both marks are negative, so a single sign test separates them from the values 0 to 63.
constexpr int8_t kSkip = -2;
constexpr int8_t kBad = -1;

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  return t;
}
constexpr std::array<int8_t, 256> kDecode = makeDecodeTable();

void encodeGroup(const unsigned char* in, std::string& out) {
  // "Man" is 4D 61 6E; cut into four times six bits it gives 19, 22, 5 and 46, hence "TWFu".
  uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
  out.push_back(kAlphabet[v >> 18]);
  out.push_back(kAlphabet[(v >> 12) & 63]);
  out.push_back(kAlphabet[(v >> 6) & 63]);
  out.push_back(kAlphabet[v & 63]);
}

}  // namespace

void Base64UrlEncoder::update(const void* data, size_t size, std::string& out) {
  const auto* in = static_cast<const unsigned char*>(data);
  if (heldCount_ > 0) {
    while (heldCount_ < 3 && size > 0) {
      held_[heldCount_++] = *in++;
      --size;
    }
    if (heldCount_ < 3) return;
    encodeGroup(held_, out);
    heldCount_ = 0;
  }
  // Nothing is held at this point. Of 8 bytes, 6 become 8 characters and 2 are held for later.
  size_t whole = size - size % 3;
  out.reserve(out.size() + whole / 3 * 4 + 4);
  // Writing through a pointer into the resized string is several times faster
  // than push_back per character, and base64 sits on the path of every byte.
  size_t at = out.size();
  out.resize(at + whole / 3 * 4);
  char* o = out.data() + at;
  for (size_t i = 0; i < whole; i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  for (size_t i = whole; i < size; ++i) held_[heldCount_++] = in[i];
}

void Base64UrlEncoder::finish(std::string& out) {
  // Missing low bits are filled with zeros: "M" ends as "TQ" and "Ma" as "TWE".
  if (heldCount_ == 1) {
    out.push_back(kAlphabet[held_[0] >> 2]);
    out.push_back(kAlphabet[(held_[0] & 3) << 4]);
  } else if (heldCount_ == 2) {
    uint32_t v = (uint32_t{held_[0]} << 8) | held_[1];
    out.push_back(kAlphabet[v >> 10]);
    out.push_back(kAlphabet[(v >> 4) & 63]);
    out.push_back(kAlphabet[(v & 15) << 2]);
  }
  heldCount_ = 0;
}

Status Base64UrlDecoder::illegal(uint64_t at) const {
  return fail("illegal base64 data at input byte " + std::to_string(at));
}

Status Base64UrlDecoder::update(std::string_view text, std::string& out) {
  // Room for every byte the text can give, trimmed at the end; writing
  // through a pointer keeps the decoder fast enough for whole fingerprints.
  const size_t at = out.size();
  // Up to three characters may be carried in, which is why one extra group is added: with 3
  // carried and 5 new, 8 characters give 6 bytes, and (5 / 4 + 1) * 3 is 6.
  out.resize(at + (text.size() / 4 + 1) * 3);
  char* o = out.data() + at;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  Status result = ok();
  while (p < end) {
    if (accCount_ == 0) {
      while (end - p >= 4) {
        int a = kDecode[p[0]], b = kDecode[p[1]], c = kDecode[p[2]], d = kDecode[p[3]];
        // One negative value makes the whole OR negative. The path below then takes the characters
        // singly, and there a line break is skipped or the fault located.
        if ((a | b | c | d) < 0) break;
        uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        *o++ = static_cast<char>(v >> 16);
        *o++ = static_cast<char>((v >> 8) & 0xff);
        *o++ = static_cast<char>(v & 0xff);
        p += 4;
        position_ += 4;
        lastCharPosition_ = position_ - 1;
      }
      if (p == end) break;
    }
    int8_t v = kDecode[*p++];
    if (v < 0) {
      if (v == kSkip) {
        // Skipped line breaks still count, so a reported position refers to the input as given,
        // across calls.
        ++position_;
        continue;
      }
      result = illegal(position_);
      break;
    }
    lastCharPosition_ = position_++;
    acc_ = (acc_ << 6) | static_cast<uint32_t>(v);
    if (++accCount_ == 4) {
      *o++ = static_cast<char>(acc_ >> 16);
      *o++ = static_cast<char>((acc_ >> 8) & 0xff);
      *o++ = static_cast<char>(acc_ & 0xff);
      acc_ = 0;
      accCount_ = 0;
    }
  }
  // This also runs after a fault, so the bytes decoded before it stay in out.
  out.resize(static_cast<size_t>(o - out.data()));
  return result;
}

Status Base64UrlDecoder::finish(std::string& out) {
  switch (accCount_) {
    case 1:
      // A single character holds six bits, too few for a byte.
      return illegal(lastCharPosition_);
    case 2:
      // Twelve bits hold one byte and the low four are dropped: "TQ" is 19 and 16, which makes
      // 1232, and 1232 >> 4 is 77, "M".
      out.push_back(static_cast<char>(acc_ >> 4));
      break;
    case 3:
      out.push_back(static_cast<char>(acc_ >> 10));
      out.push_back(static_cast<char>((acc_ >> 2) & 0xff));
      break;
    default:
      break;
  }
  acc_ = 0;
  accCount_ = 0;
  return ok();
}

std::string base64UrlEncode(std::string_view bytes) {
  std::string out;
  Base64UrlEncoder enc;
  enc.update(bytes.data(), bytes.size(), out);
  enc.finish(out);
  return out;
}

Result<std::string> base64UrlDecode(std::string_view text) {
  std::string out;
  Base64UrlDecoder dec;
  if (auto s = dec.update(text, out); !s) return fail(s.error());
  if (auto s = dec.finish(out); !s) return fail(s.error());
  return out;
}

}  // namespace pvx
