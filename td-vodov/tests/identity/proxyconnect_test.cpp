#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tindrel/identity/proxyconnect.h"

namespace {

using QD::ProxyConnect;

TEST(ProxyConnectRequest, CarriesBasicCredentialsOnlyWithUserAndPassword) {
    struct Case {
        std::optional<std::string> user;
        std::optional<std::string> password;
        std::string expected;
    };
    const std::string start = "CONNECT auth.example.net:443 HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\n";
    const Case cases[] = {
        // "Aladdin:open sesame" is the classic Basic example.
        {"Aladdin", "open sesame", "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"},
        {"user", "", "Proxy-Authorization: Basic dXNlcjo=\r\n"},
        {"user", std::nullopt, ""},
        {std::nullopt, "secret", ""},
        {std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const std::string request(ProxyConnect::request("auth.example.net:443", c.user, c.password));
        ASSERT_EQ(request.rfind("CONNECT auth.example.net:443 HTTP/1.1\r\n", 0), 0u) << request;
        ASSERT_GE(request.size(), 4u);
        EXPECT_EQ(request.substr(request.size() - 4), "\r\n\r\n");
        EXPECT_NE(request.find("\r\nProxy-Connection: Keep-Alive\r\n"), std::string::npos);
        if (c.expected.empty()) {
            EXPECT_EQ(request, start + "\r\n");
            EXPECT_EQ(request.find("Authorization"), std::string::npos);
        } else {
            EXPECT_NE(request.find("\r\n" + c.expected), std::string::npos) << request;
            EXPECT_EQ(request.size(), start.size() + c.expected.size() + 2);
        }
        EXPECT_EQ(request.find("Host:"), std::string::npos);
    }
}

TEST(ProxyConnectRequest, RefusesLineBreaksInTheTarget) {
    EXPECT_THROW(ProxyConnect::request("a:443\r\nX-Evil: 1", std::nullopt, std::nullopt),
                 std::invalid_argument);
    // A password with a line break cannot break the head: it is sent in base64.
    const std::string request(ProxyConnect::request("a:443", "u", "p\r\nX: y"));
    EXPECT_EQ(request.find("X: y"), std::string::npos);
}

TEST(ProxyConnectReply, WaitsForTheEmptyLineEvenOneByteAtATime) {
    const std::string reply = "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\n";
    ProxyConnect reader;
    for (std::size_t i = 0; i + 1 < reply.size(); ++i) {
        ASSERT_FALSE(reader.receive(&reply[i], 1)) << "complete after " << i + 1 << " bytes";
    }
    const auto head = reader.receive(&reply.back(), 1);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status(), 200u);
    EXPECT_EQ(head->reason(), "Connection established");
}

TEST(ProxyConnectReply, ReadsStatusAndReasonAndDropsWhatFollows) {
    struct Case {
        std::string text;
        unsigned status;
        std::string reason;
    };
    const Case cases[] = {
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", 407,
         "Proxy Authentication Required"},
        {"HTTP/1.0 200 OK\r\n\r\ntunnel bytes that are not part of the head", 200, "OK"},
        {"HTTP/1.1 200 any reason at all\r\n\r\n", 200, "any reason at all"},
        {"HTTP/1.1 502 Bad Gateway\r\n\r\n", 502, "Bad Gateway"},
    };
    for (const Case& c : cases) {
        ProxyConnect reader;
        // The end marker split across two chunks.
        const std::size_t cut = c.text.find("\r\n\r\n") + 2;
        EXPECT_FALSE(reader.receive(c.text.data(), cut));
        const auto head = reader.receive(c.text.data() + cut, c.text.size() - cut);
        ASSERT_TRUE(head) << c.text;
        EXPECT_EQ(head->status(), c.status);
        EXPECT_EQ(head->reason(), c.reason);
    }
}

TEST(ProxyConnectReply, RefusesHeadsThatAreNotHTTP) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"NONSENSE\r\n\r\n", "Invalid start line"},
        {"HTTP/1.1 200\r\n\r\n", "Invalid start line"},
        {"SIP/2.0 200 OK\r\n\r\n", "Invalid HTTP version"},
        {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "Invalid headers"},
    };
    for (const Case& c : cases) {
        ProxyConnect reader;
        try {
            reader.receive(c.text.data(), c.text.size());
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.error);
        }
    }
}

TEST(ProxyConnectReply, BoundsTheHead) {
    const std::string start = "HTTP/1.1 200 OK\r\n";
    const std::string end = "\r\n";
    // A head of exactly the limit is read.
    {
        std::string head = start;
        const std::string name = "X-Filler: ";
        head += name + std::string(ProxyConnect::kMaxReplyHeadSize - start.size() - name.size() - 4, 'x') + "\r\n";
        head += end;
        ASSERT_EQ(head.size(), ProxyConnect::kMaxReplyHeadSize);
        ProxyConnect reader;
        EXPECT_TRUE(reader.receive(head.data(), head.size()));
    }
    // One more byte fails, whether the end has come or not.
    for (bool complete : {true, false}) {
        std::string head = start + "X-Filler: " +
                           std::string(ProxyConnect::kMaxReplyHeadSize - start.size() - 10 - 3, 'x') + "\r\n";
        if (complete) {
            head += end;
        } else {
            head += "yy";
        }
        ASSERT_EQ(head.size(), ProxyConnect::kMaxReplyHeadSize + 1);
        ProxyConnect reader;
        std::size_t fed = 0;
        try {
            // In chunks, as a flood would come.
            while (fed < head.size()) {
                const std::size_t n = std::min<std::size_t>(1000, head.size() - fed);
                EXPECT_FALSE(reader.receive(head.data() + fed, n));
                fed += n;
            }
            ADD_FAILURE() << "an over-long head was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Proxy reply head too long");
            // Refused by the chunk that crossed the limit, not before.
            EXPECT_EQ(fed, head.size() / 1000 * 1000);
        }
    }
}

}  // namespace
