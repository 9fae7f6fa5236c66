/*
 * Builds responses and writes them out as JSON by hand. toString lays down the envelope and visits
 * the data variant, where overload resolution picks the appendData for the type it holds. Texts
 * from outside pass through appendString for quoting and escaping, while numbers are written bare.
 */
#include "resp.h"

#include <utility>

#include "common/utf.h"

namespace ht::kelvane {
namespace {

// Four lowercase hex digits, highest first: '<' (0x3C) gives 003c. Four are enough because the
// callers pass nothing above 0x2029.
void appendHex4(std::string& out, uint32_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// A JSON string. '<', '>' and '&' are escaped so the text is safe inside HTML, and U+2028 /
// U+2029 so it is safe inside JavaScript source; each byte that is not part of valid UTF-8
// becomes U+FFFD, so the output is always valid UTF-8.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const DecodedRune d = decodeUtf8(s);
    if (!d.valid) {
      out += "\\ufffd";
      // Drops one byte and not a whole sequence, so decoding resumes at the very next byte and
      // valid text after a bad byte survives.
      s.remove_prefix(1);
      continue;
    }
    const char32_t r = d.rune;
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        out += "\\u";
        appendHex4(out, r);
        break;
      default:
        if (r < 0x20) {
          out += "\\u";
          appendHex4(out, r);
        } else {
          // Other characters keep their original UTF-8 bytes, so the Chinese messages appear as
          // they are and not as escapes.
          out.append(s.data(), static_cast<size_t>(d.size));
        }
    }
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  out += '"';
}

void appendData(std::string& out, const std::monostate&) { out += "null"; }

void appendData(std::string& out, const LoginCache& login) {
  out += "{\"user\":";
  appendString(out, login.UserId);
  out += ",\"phone\":";
  appendString(out, login.PhoneNum);
  out += ",\"login\":";
  out += std::to_string(login.LastLogin);
  out += '}';
}

void appendData(std::string& out, const std::vector<ProductInfo>& products) {
  out += '[';
  for (size_t i = 0; i < products.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"deviceId\":";
    appendString(out, products[i].DeviceId);
    out += ",\"version\":";
    appendString(out, products[i].Version);
    out += '}';
  }
  out += ']';
}

}  // namespace

Response newResponse(int64_t result, std::string message) {
  Response r;
  r.Result = result;
  r.message = std::move(message);
  return r;
}

std::string toString(const Response& response) {
  std::string out = "{\"result\":";
  out += std::to_string(response.Result);
  out += ",\"data\":";
  // A type added to ResponseData needs an appendData overload of its own for this visit.
  std::visit([&out](const auto& data) { appendData(out, data); }, response.Data);
  out += ",\"msg\":";
  appendString(out, response.message);
  out += '}';
  return out;
}

}  // namespace ht::kelvane
