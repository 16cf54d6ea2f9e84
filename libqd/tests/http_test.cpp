/*
 * Checks the text helpers (splitting, trimming, case-blind comparison, base64 and hex) and then
 * the parsing and writing of HTTP request and response heads. Most tests walk a table or list of
 * inputs and name the failing entry through a trace or a streamed message. Parse failures are
 * std::runtime_error, which parseError turns into an optional message so that success and failure
 * compare alike. Refusals to write a head are std::invalid_argument and are caught separately. No
 * test shares state with another.
 */
#include <cctype>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qd/httprequest.h"
#include "qd/httpresponse.h"
#include "qd/textutils.h"

namespace {

TEST(Split, Table) {
    // `maxParts` of 0 means no limit; otherwise the last piece takes the rest of the text,
    // delimiters included, as "a b c d" with 2 gives "a" and "b c d".
    struct Case {
        std::string text;
        std::string delimiter;
        std::size_t maxParts;
        std::vector<std::string> pieces;
    };
    // An empty piece counts at the start or between delimiters but is dropped at the end: ","
    // gives one empty piece and "" gives none. So "HTTP/1.1 200 " has two pieces even with a limit
    // of 3.
    const Case cases[] = {
        {"a,b", ",", 0, {"a", "b"}},
        {"a,,b", ",", 0, {"a", "", "b"}},
        {"a,b,", ",", 0, {"a", "b"}},
        {",a", ",", 0, {"", "a"}},
        {",", ",", 0, {""}},
        {"", ",", 0, {}},
        {"abc", ",", 0, {"abc"}},
        {"HTTP/1.1 200 Connection established", " ", 3, {"HTTP/1.1", "200", "Connection established"}},
        {"HTTP/1.1 200 ", " ", 3, {"HTTP/1.1", "200"}},
        {"a b c d", " ", 2, {"a", "b c d"}},
        {"k=v\r\nx=y\r\n", "\r\n", 0, {"k=v", "x=y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> out;
        QD::split(c.text, out, c.delimiter, c.maxParts);
        EXPECT_EQ(out, c.pieces);
        // The same split into another container and element type. The views point into `c.text`,
        // which outlives them.
        std::deque<std::string_view> views;
        QD::split(c.text, views, c.delimiter, c.maxParts);
        EXPECT_EQ(views.size(), c.pieces.size());
    }
}

TEST(TextUtils, TrimAndCaseInsensitivity) {
    EXPECT_EQ(QD::trim(" \t\r\n\v\fa b \t"), "a b");
    EXPECT_EQ(QD::trim(" \t "), "");
    EXPECT_EQ(QD::trim("\xa0x\xa0"), "\xa0x\xa0");  // bytes above 0x7f are not white space
    QD::CaseInsensitiveCmp eq;
    QD::CaseInsensitiveHash hash;
    EXPECT_TRUE(eq("Content-Length", "content-LENGTH"));
    // Names that compare equal must hash equally, or a hashed lookup would miss a field spelled in
    // another case.
    EXPECT_EQ(hash("Content-Length"), hash("CONTENT-length"));
    EXPECT_FALSE(eq("Host", "Hosts"));
    // In Latin-1 these are the two cases of one letter, 0x20 apart just like ASCII cases.
    EXPECT_FALSE(eq("\xc4", "\xe4"));  // no locale folding of high bytes
}

TEST(TextUtils, Base64Rfc4648Vectors) {
    // The lengths 0 to 6 cover each remainder modulo 3: one byte left over gives two "=", two give
    // one, none gives no padding.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [in, out] : vectors) {
        EXPECT_EQ(QD::base64Encode(in), out) << in;
    }
    // The 24 bits regroup into 63, 63, 56 and 0, which are "/", "/", "4" and "A". Bytes above 0x7f
    // would go wrong if they were sign-extended.
    const std::uint8_t high[] = {0xff, 0xfe, 0x00};
    EXPECT_EQ(QD::base64Encode(high, 3), "//4A");
}

TEST(TextUtils, HexEncodesLowerCaseAndDecodesPairsOfEitherCaseOnly) {
    const std::uint8_t bytes[] = {0x00, 0xff, 0xa5, 0xb1, 0x0f};
    EXPECT_EQ(QD::hexEncode(bytes, sizeof(bytes)), "00ffa5b10f");
    EXPECT_EQ(QD::hexEncode(std::string_view("\x01\x80", 2)), "0180");
    EXPECT_EQ(QD::hexEncode(std::vector<std::uint8_t>{0xc3}), "c3");
    EXPECT_EQ(QD::hexEncode(""), "");

    // Empty text is valid and decodes to an empty vector, unlike the nullopt of the malformed
    // texts below.
    EXPECT_EQ(QD::hexDecode(""), std::vector<std::uint8_t>());
    EXPECT_EQ(QD::hexDecode("00ffA5b1"), std::vector<std::uint8_t>({0x00, 0xff, 0xa5, 0xb1}));
    // Odd lengths, a bad digit in either position, and the spaces, signs and "0x" that
    // strtol-style parsing would let through. "g" and ":" are the characters right after "f" and
    // "9".
    for (const char* bad : {"0", "abc", "zz", "0g", "g0", " 1", "1 ", "+1", "-1", "0x", "0:"}) {
        EXPECT_EQ(QD::hexDecode(bad), std::nullopt) << bad;
    }

    // Every byte value goes there and back, in either case.
    std::string all;
    // The counter is an int because an 8-bit one would wrap before reaching 256.
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    const std::string text = QD::hexEncode(all);
    ASSERT_EQ(text.size(), 512u);
    std::string upper = text;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (const std::string& form : {text, upper}) {
        const std::optional<std::vector<std::uint8_t>> back = QD::hexDecode(form);
        // Fatal on failure, since the next line dereferences `back`.
        ASSERT_TRUE(back);
        EXPECT_EQ(std::string(back->begin(), back->end()), all);
    }
}

// Only std::runtime_error becomes a message; another exception type escapes and fails the test.
std::optional<std::string> parseError(const std::function<void()>& parse) {
    try {
        parse();
        return std::nullopt;
    } catch (const std::runtime_error& e) {
        return std::string(e.what());
    }
}

TEST(HTTPResponse, ParseTable) {
    struct Case {
        std::string text;
        std::optional<std::string> error;
        unsigned status = 0;
        std::string reason;
    };
    // The status is read from its leading digits, so "200x" is 200 and "abc" is 0. The closing
    // blank line may be absent, but text after it is refused, and a bare LF ends no line.
    const Case cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", std::nullopt, 200, "Connection established"},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", std::nullopt, 101, "Switching Protocols"},
        {"HTTP/1.1 404 Not Found", std::nullopt, 404, "Not Found"},
        {"HTTP/1.1 200x OK\r\n", std::nullopt, 200, "OK"},
        {"HTTP/1.1 abc OK\r\n", std::nullopt, 0, "OK"},
        {"HTTP/1.1 200", "Invalid start line", 0, ""},
        {"HTTP/1.1 200 ", "Invalid start line", 0, ""},
        {"HTTP 200 OK", "Invalid HTTP version", 0, ""},
        {"HTTX/1.1 200 OK", "Invalid HTTP version", 0, ""},
        {"", "Invalid message", 0, ""},
        {"HTTP/1.1 200 OK\r\nno colon here\r\n", "Invalid headers", 0, ""},
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody: x\r\n", "Invalid headers", 0, ""},
        {"HTTP/1.1 200 OK\nA: b\n", std::nullopt, 200, "OK\nA: b\n"},  // one long start line
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<QD::HTTPResponse> response;
        EXPECT_EQ(parseError([&] { response.emplace(c.text); }), c.error);
        // A throwing constructor leaves the optional empty, so the rows that expect an error skip
        // the field checks.
        if (response) {
            EXPECT_EQ(response->status(), c.status);
            EXPECT_EQ(response->reason(), c.reason);
            EXPECT_EQ(response->version(), "1.1");
        }
    }
}

TEST(HTTPResponse, HeaderFields) {
    // White space around names and values is dropped, and only the first colon separates them, so
    // "12:30:00" stays whole and ":anon" gets an empty name.
    QD::HTTPResponse response(
        "HTTP/1.1 200 OK\r\n  Content-Length  :  12 \r\nSet-Cookie: a\r\nSet-Cookie: b\r\nEmpty:\r\n:anon\r\n"
        "X-Time: 12:30:00\r\n\r\n");
    EXPECT_EQ(response.header("content-length"), std::vector<std::string>{"12"});
    auto cookies = response.header("SET-COOKIE");
    // Sorted because the test does not depend on the order in which repeated fields come back.
    std::sort(cookies.begin(), cookies.end());
    EXPECT_EQ(cookies, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(response.header("Empty"), std::vector<std::string>{""});
    EXPECT_EQ(response.header(""), std::vector<std::string>{"anon"});
    EXPECT_EQ(response.header("X-Time"), std::vector<std::string>{"12:30:00"});
    // An absent field gives no values at all, while "Empty:" above gives one empty value.
    EXPECT_TRUE(response.header("Missing").empty());
}

TEST(HTTPRequest, ParseAndWrite) {
    // A start line without a version is taken as HTTP/1.0, and toString writes that version out.
    QD::HTTPRequest twoPieces("GET /network/abc\r\n");
    EXPECT_EQ(twoPieces.method(), "GET");
    EXPECT_EQ(twoPieces.path(), "/network/abc");
    EXPECT_EQ(twoPieces.toString(), "GET /network/abc HTTP/1.0\r\n\r\n");
    // Two spaces are not merged into one separator, so the line is refused.
    EXPECT_EQ(parseError([] { QD::HTTPRequest("GET  /path HTTP/1.1"); }), "Invalid start line");
    EXPECT_EQ(parseError([] { QD::HTTPRequest("GET /path HTTP/"); }), std::nullopt);
    EXPECT_EQ(parseError([] { QD::HTTPRequest("GET /path HTTP"); }), "Invalid HTTP version");

    QD::HTTPRequest connect("CONNECT", "auth.example:443", "1.1");
    connect.headers_.emplace("Host", "auth.example:443");
    EXPECT_EQ(connect.toString(), "CONNECT auth.example:443 HTTP/1.1\r\nHost: auth.example:443\r\n\r\n");
    EXPECT_EQ(QD::HTTPResponse("1.1", 204, "No Content").toString(), "HTTP/1.1 204 No Content\r\n\r\n");
}

TEST(HTTPMessage, LineBreaksInFieldsAreRefused) {
    // Only toString stands inside the try: the messages are built with their line breaks
    // unopposed, and the check comes when they are written.
    auto refused = [](const QD::HTTPMessage& message) {
        try {
            message.toString();
            return false;
        } catch (const std::invalid_argument&) {
            return true;
        }
    };
    // Written as it stands, this path would end the start line early and the rest would read as a
    // header field of its own.
    EXPECT_TRUE(refused(QD::HTTPRequest("GET", "/a\r\nX-Injected: 1", "1.1")));
    EXPECT_TRUE(refused(QD::HTTPRequest("GET\n", "/", "1.1")));
    EXPECT_TRUE(refused(QD::HTTPResponse("1.1", 200, "OK\r\nSet-Cookie: x")));
    QD::HTTPRequest name("GET", "/", "1.1");
    name.headers_.emplace("X\r\nInjected", "1");
    EXPECT_TRUE(refused(name));
    QD::HTTPRequest value("GET", "/", "1.1");
    // A lone LF is refused as well as a CRLF pair, in values as in the method above.
    value.headers_.emplace("Proxy-Authorization", "Basic x\nInjected: 1");
    EXPECT_TRUE(refused(value));
}

}  // namespace
