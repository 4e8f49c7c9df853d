/*
 * Converts bytes to and from hex and base64 text, renders text as a quoted, escaped literal, and
 * wipes memory. The public hex and base64 functions are thin wrappers that pass a digit string or
 * alphabet, and for base64 a padding flag, to shared helpers. Decoders return either the bytes or
 * an error, and HexDecode uses Quote to show the byte it rejects. Quote walks its input as UTF-8,
 * taking one decoded sequence or one invalid byte per step.
 */
#include "common/bytes.h"

#include <string.h>

#include <array>

namespace rw {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kStdAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string HexWith(ByteView data, const char* digits) {
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    // High nibble first: 0xa5 gives digits[10] and then digits[5], "a5" in lower case.
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0f];
  }
  return out;
}

// Returns 0 to 15, or -1 for a non-digit, so callers must test the sign before packing the value
// into a byte.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Base64With(ByteView data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 input bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One leftover byte yields two characters and two leftover bytes yield three, with the missing
    // low bits as zero. For "f" (0x66), v is 0x660000, whose top two sextets are 25 and 32, giving
    // "Zg".
    std::uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<Bytes> Base64DecodeWith(std::string_view text, const char* alphabet, bool pad) {
  std::array<int, 256> value;
  // Reverse table from character to sextet; -1 marks bytes outside the alphabet. '=' stays at -1,
  // so padding that is not stripped below is rejected as data.
  value.fill(-1);
  for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = i;

  std::size_t data_len = text.size();
  if (pad) {
    // Padded text must come in whole groups of four. At most two trailing '=' are then stripped,
    // so "Z===" still has one left and fails in the loop. Without padding, a remainder of one
    // character is refused because its 6 bits cannot fill a byte.
    if (text.size() % 4 != 0) return Unexpected(Errorf("illegal base64 data at input byte {}", text.size() / 4 * 4));
    while (data_len > 0 && text.size() - data_len < 2 && text[data_len - 1] == '=') --data_len;
  } else if (text.size() % 4 == 1) {
    return Unexpected(Errorf("illegal base64 data at input byte {}", text.size() - 1));
  }
  Bytes out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    int v = value[static_cast<unsigned char>(text[i])];
    if (v < 0) return Unexpected(Errorf("illegal base64 data at input byte {}", i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps just the bits not yet written out, so acc cannot overflow and its final value is the
      // unused tail. "Zg==" ends with 0 here, while "Zh==" ends with 1 and is refused, although
      // both would yield the byte 0x66.
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero for the encoding to be canonical.
  if (bits >= 6 || acc != 0) return Unexpected(Errorf("illegal base64 data at input byte {}", data_len));
  return out;
}

// Decodes one UTF-8 sequence; returns its length and sets `rune`, or 0 when the
// bytes at `s` do not start a valid, shortest-form sequence.
std::size_t DecodeRune(std::string_view s, char32_t& rune) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte before any size check, so `s` must not be empty; Quote guarantees this
  // through its loop condition.
  unsigned char c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  // Lead bytes 0x80 to 0xC1 map to 0: they are continuation bytes, or could start only an overlong
  // two-byte form.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || s.size() < n) return 0;
  // Strips the length marker from the lead byte: the mask is 0x1F, 0x0F or 0x07 for n = 2, 3 or 4.
  // For C3 A9 this gives 3, then 3 << 6 | 0x29 = 0xE9.
  char32_t r = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i) & 0x3F);
  }
  // Refuses overlong forms such as E0 80 80, values past the Unicode limit, and UTF-16 surrogates.
  if ((n == 3 && r < 0x800) || (n == 4 && r < 0x10000) || r > 0x10FFFF ||
      (r >= 0xD800 && r <= 0xDFFF)) {
    return 0;
  }
  rune = r;
  return n;
}

// Decides whether Quote copies a rune as is. Control characters, the soft hyphen, invisible
// formatting marks, the U+E000 to U+F8FF private range and the last two code points of a plane
// count as unprintable; the final mask test catches U+FFFE and U+1FFFE alike.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0 || r == 0xAD) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
      (r >= 0xE000 && r <= 0xF8FF) || (r & 0xFFFE) == 0xFFFE) {
    return false;
  }
  return true;
}

}  // namespace

std::string HexEncode(ByteView data) { return HexWith(data, kHexLower); }
std::string HexEncodeUpper(ByteView data) { return HexWith(data, kHexUpper); }

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Unexpected(Error::New("encoding/hex: odd length hex string"));
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // Reports the first bad digit of the pair; Quote keeps the message readable even if that
      // byte is a control character or invalid UTF-8.
      char bad = hi < 0 ? text[2 * i] : text[2 * i + 1];
      return Unexpected(Errorf("encoding/hex: invalid byte: {}", Quote(std::string_view(&bad, 1))));
    }
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(ByteView data) { return Base64With(data, kStdAlphabet, true); }
Result<Bytes> Base64Decode(std::string_view text) {
  return Base64DecodeWith(text, kStdAlphabet, true);
}
std::string Base64URLEncode(ByteView data) { return Base64With(data, kURLAlphabet, false); }
Result<Bytes> Base64URLDecode(std::string_view text) {
  return Base64DecodeWith(text, kURLAlphabet, false);
}

void SecureWipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) explicit_bzero(data, size);
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  auto hex_escape = [&](char prefix, std::uint32_t v, int digits) {
    out.push_back('\\');
    out.push_back(prefix);
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHexLower[(v >> shift) & 0xF]);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t r = 0;
    std::size_t n = DecodeRune(text.substr(i), r);
    if (n == 0) {
      // Skips a single byte, so decoding can resume at the very next one and valid text after a
      // stray byte is preserved.
      hex_escape('x', static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      out.append(text.substr(i, n));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < 0x20 || r == 0x7F) {
            hex_escape('x', r, 2);
          } else if (r < 0x10000) {
            hex_escape('u', r, 4);
          } else {
            hex_escape('U', r, 8);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace rw
