/*
 * Converts bytes to and from base64 through Qt's QByteArray, and to lowercase hex by hand.
 */
#include "qvr/base/encoding.h"

#include <QByteArray>

namespace qvr {

std::string base64_encode(std::string_view bytes) {
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Padded base64 is always a multiple of 4 long, so other lengths are refused before decoding.
  if (text.size() % 4 != 0) return std::nullopt;
  auto result = QByteArray::fromBase64Encoding(
      QByteArray(text.data(), static_cast<qsizetype>(text.size())),
      QByteArray::AbortOnBase64DecodingErrors);
  if (!result) return std::nullopt;
  return (*result).toStdString();
}

std::string hex_encode(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0xAB gives "a" then "b".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace qvr
