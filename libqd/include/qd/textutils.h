#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QD {

// Appends to `out` the pieces of `text` between occurrences of `delimiter` (which must not be
// empty). Empty pieces are kept, except an empty last piece. With maxParts != 0, cutting stops once
// `out` holds maxParts - 1 elements and the rest of the text becomes the last piece.
template <typename Container>
void split(std::string_view text, Container& out, std::string_view delimiter, std::size_t maxParts = 0) {
    std::size_t start = 0;
    std::size_t found = text.find(delimiter, start);
    while (found != std::string_view::npos) {
        out.emplace_back(text.substr(start, found - start));
        start = found + delimiter.size();
        if (maxParts != 0 && out.size() >= maxParts - 1) {
            break;
        }
        found = text.find(delimiter, start);
    }
    if (start < text.size()) {
        out.emplace_back(text.substr(start));
    }
}

// A copy of `text` without leading and trailing white space.
std::string trim(std::string_view text);

// Whether `text` is a DNS name: labels of 1 to 63 letters, digits and hyphens, with no hyphen at
// either end, joined by single dots (no dot at either end), 253 characters at most.
bool isDNSName(std::string_view text) noexcept;

// RFC 4648 base64, standard alphabet, "=" padding, no line breaks.
std::string base64Encode(const std::uint8_t* data, std::size_t size);
// The same written to `out`, which has room for base64Size(size) characters, for a caller that
// keeps the text in memory of its own (a secret, say).
void base64Encode(const std::uint8_t* data, std::size_t size, char* out) noexcept;
constexpr std::size_t base64Size(std::size_t size) noexcept { return (size + 2) / 3 * 4; }
inline std::string base64Encode(std::string_view data) {
    return base64Encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

// Lower-case hex digits, two a byte, no separator.
std::string hexEncode(const std::uint8_t* data, std::size_t size);
inline std::string hexEncode(std::string_view data) {
    return hexEncode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}
inline std::string hexEncode(std::span<const std::uint8_t> data) {
    return hexEncode(data.data(), data.size());
}
// The bytes of hex text, two digits (either case) a byte and nothing else; an odd length or any
// other character (a blank, a sign, "0x") gives no bytes at all.
std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text);

inline char asciiLower(char c) noexcept {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Hash and equality that ignore ASCII case, for header names and host names.
struct CaseInsensitiveHash {
    std::size_t operator()(std::string_view key) const;
};

struct CaseInsensitiveCmp {
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};

}  // namespace QD
