/*
 * Encodes bytes as Base64 or hex, decodes hex, and trims, checks and compares strings. The
 * functions keep no state between calls, and malformed hex or a bad DNS name is reported through
 * the return value, not by throwing. The hash and the comparison at the end fold case through the
 * same asciiLower, so keys that compare equal also hash equal, as an unordered container requires.
 */
#include "qd/textutils.h"

#include <functional>

namespace QD {

namespace {

// The cast is needed because std::isspace is undefined for negative values other than EOF, and a
// plain char above 0x7F may be negative.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

constexpr char kEncodingTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string trim(std::string_view text) {
    std::size_t first = 0;
    while (first < text.size() && isSpace(text[first])) {
        ++first;
    }
    std::size_t last = text.size();
    // Stopping at first keeps text of nothing but white space from running below it; the result is
    // then empty.
    while (last > first && isSpace(text[last - 1])) {
        --last;
    }
    return std::string(text.substr(first, last - first));
}

bool isDNSName(std::string_view text) noexcept {
    if (text.empty() || text.size() > 253) {
        return false;
    }
    std::size_t start = 0;
    // Each pass checks one label. A trailing dot leaves an empty last label, so "a.b." is refused
    // just like "a..b".
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (const char c : label) {
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) {
                return false;
            }
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

// The caller provides four characters for each started group of three bytes; no terminator is
// written.
void base64Encode(const std::uint8_t* data, std::size_t size, char* out) noexcept {
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        // The bytes 4D 61 6E form 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
        const std::uint32_t group = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
        *out++ = kEncodingTable[group >> 18 & 0x3f];
        *out++ = kEncodingTable[group >> 12 & 0x3f];
        *out++ = kEncodingTable[group >> 6 & 0x3f];
        *out++ = kEncodingTable[group & 0x3f];
    }
    const std::size_t rest = size - i;
    // One byte left over gives two digits and "==", two give three digits and "=": 4D alone
    // becomes "TQ==".
    if (rest != 0) {
        std::uint32_t group = std::uint32_t{data[i]} << 16;
        if (rest == 2) {
            group |= std::uint32_t{data[i + 1]} << 8;
        }
        *out++ = kEncodingTable[group >> 18 & 0x3f];
        *out++ = kEncodingTable[group >> 12 & 0x3f];
        *out++ = rest == 2 ? kEncodingTable[group >> 6 & 0x3f] : '=';
        *out++ = '=';
    }
}

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
    std::string out(base64Size(size), '\0');
    base64Encode(data, size, out.data());
    return out;
}

std::string hexEncode(const std::uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kHexDigits[data[i] >> 4]);
        out.push_back(kHexDigits[data[i] & 0x0f]);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        // hexValue gives -1 for a non-digit, so this must be tested before the values are shifted
        // together.
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

std::size_t CaseInsensitiveHash::operator()(std::string_view key) const {
    std::string lower(key);
    for (char& c : lower) {
        c = asciiLower(c);
    }
    return std::hash<std::string>{}(lower);
}

bool CaseInsensitiveCmp::operator()(std::string_view a, std::string_view b) const noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace QD
