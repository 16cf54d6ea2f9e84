// PINs and proxy passwords leave no copy behind in memory that the program gives back: this
// binary replaces the global allocation functions so that every block freed while a test watches
// is searched for the secret before it goes.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qd/secretallocator.h"
#include "qd/textutils.h"
#include "testkit/recordingfrontend.h"
#include "tindrel/identity/proxyconnect.h"
#include "tindrel/identity/proxysettings.h"

namespace {

// The secret that freed blocks are searched for while `watching` is set, and how many held any
// piece of it. A piece is enough: a buffer that grew, or that later text partly overwrote, holds
// the secret in parts.
constexpr std::size_t kPiece = 6;
std::atomic<bool> watching{false};
char secret[256];
std::size_t secretLength = 0;
std::atomic<int> leftBehind{0};

void inspect(void* block, std::size_t size) noexcept {
    if (block == nullptr || !watching.load(std::memory_order_relaxed) || secretLength < kPiece) {
        return;
    }
    for (std::size_t at = 0; at + kPiece <= secretLength; ++at) {
        if (::memmem(block, size, secret + at, kPiece) != nullptr) {
            leftBehind.fetch_add(1);
            return;
        }
    }
}

void* allocate(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void release(void* block) noexcept {
    if (block != nullptr) {
        inspect(block, ::malloc_usable_size(block));
    }
    std::free(block);
}

// Watches the blocks freed during `work` for pieces of `text`; the number that held one.
template <typename F>
int freedBlocksHolding(std::string_view text, F&& work) {
    const std::size_t length = std::min(text.size(), sizeof(secret));
    std::memcpy(secret, text.data(), length);
    secretLength = length;
    leftBehind = 0;
    watching = true;
    work();
    watching = false;
    return leftBehind.load();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace {

using nlohmann::json;

// Longer than a string keeps inside itself, so that each copy has a block of its own, and with no
// piece in common with each other or with the rest of the lines.
constexpr std::string_view kPin = "Kq7vZt2wHx9uLm4pRb8sY";
constexpr std::string_view kPassword = "Vn8#Yd3s!Gc6jUf1@Pe5Wa";

TEST(SecretWipe, TheWatchSeesWhatIsNotWiped) {
    EXPECT_GE(freedBlocksHolding(kPin, [] { (void)std::make_unique<std::string>(std::string(kPin)); }), 1);
    // A piece is enough.
    EXPECT_GE(freedBlocksHolding(kPin, [] { (void)std::make_unique<std::string>("x" + std::string(kPin.substr(9, 6)) + "y.............."); }), 1);
    EXPECT_EQ(freedBlocksHolding(kPin, [] { (void)std::make_unique<std::string>(std::string(kPin.substr(9, 5)) + "................."); }), 0);
    EXPECT_EQ(freedBlocksHolding(kPin, [] {
                  QD::SecretString kept(kPin);
                  kept += std::string_view(kPin);  // grows: the first block goes
              }),
              0);
}

TEST(SecretWipe, AReplacedOrClearedProxyPasswordIsOverwritten) {
    QD::ProxySettings::store({{"hostname", "proxy.example"}, {"port", 3128}, {"user", "u"}, {"password", kPassword}});
    const QD::SecretJson next{{"hostname", "proxy.example"}, {"port", 3128}, {"user", "u"}, {"password", "other-password-0123456789"}};
    EXPECT_EQ(freedBlocksHolding(kPassword, [&] { QD::ProxySettings::store(next); }), 0);
    EXPECT_EQ(QD::ProxySettings::sProxyPassword, "other-password-0123456789");
    EXPECT_EQ(freedBlocksHolding("other-password-0123456789", [] { QD::ProxySettings::clear(); }), 0);
    EXPECT_FALSE(QD::ProxySettings::sProxyPassword.has_value());
}

TEST(SecretWipe, TheProxyAuthorizationTextIsOverwritten) {
    const std::optional<std::string> user = "proxy-user";
    const std::optional<std::string> password{std::string(kPassword)};
    // What the header carries: as good as the password.
    const std::string encoded = QD::base64Encode(*user + ":" + *password);
    const std::string header = "Proxy-Authorization: Basic " + encoded;
    for (const std::string_view secret : {kPassword, std::string_view(encoded)}) {
        SCOPED_TRACE(secret);
        bool carried = false;
        EXPECT_EQ(freedBlocksHolding(secret, [&] {
                      const auto request = QD::ProxyConnect::request("auth.example.net:443", user, password);
                      carried = std::string_view(request).find(header) != std::string_view::npos;
                  }),
                  0);
        EXPECT_TRUE(carried);
    }
}

TEST(SecretWipe, ControlChannelCopiesOfAPinOrPasswordAreOverwritten) {
    QD::Testkit::RecordingFrontend ipc;
    int pins = 0;
    ipc.addCallback("fido_pin", [&](const QD::SecretJson& args) {
        pins += args.at("pin").get_ref<const QD::SecretString&>() == kPin;
        return true;
    });
    int passwords = 0;
    // The node's own handling: the password is stored for the proxy leg, and only that copy stays.
    ipc.addCallback("proxy_settings", [&](const QD::SecretJson& args) {
        QD::ProxySettings::store(args);
        passwords += QD::ProxySettings::sProxyPassword == kPassword;
        return true;
    });
    const std::string pinArgs = R"({"pin":")" + std::string(kPin) + R"("})";
    const std::string passwordArgs =
        R"({"hostname":"proxy.example","password":")" + std::string(kPassword) + R"(","port":3128,"user":"u"})";
    struct Case {
        std::string name;
        std::string_view secret;
        std::string line;
    };
    // The app writes its keys sorted, so "cmd" comes last; a reader must not depend on that, and
    // with "cmd" first the secret is the last text the parser reads.
    const std::vector<Case> cases = {
        {"PIN, cmd last", kPin, R"({"args":)" + pinArgs + R"(,"cmd":"fido_pin"})" "\n"},
        {"PIN, cmd first", kPin, R"({"cmd":"fido_pin","args":)" + pinArgs + "}\n"},
        {"password, cmd last", kPassword, R"({"args":)" + passwordArgs + R"(,"cmd":"proxy_settings"})" "\n"},
        {"password, cmd first", kPassword, R"({"cmd":"proxy_settings","args":)" + passwordArgs + "}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string_view line = c.line;
        // A whole line at once: the parsed message and the parser's own buffers.
        EXPECT_EQ(freedBlocksHolding(c.secret, [&] { ipc.queueReceivedData(line); }), 0);
        // A line in pieces: the buffer that gathers them, as it grows and when the line is done.
        for (const std::size_t chunk : {std::size_t{7}, line.size() / 2}) {
            EXPECT_EQ(freedBlocksHolding(c.secret, [&] {
                          for (std::size_t at = 0; at < line.size(); at += chunk) {
                              ipc.queueReceivedData(line.substr(at, chunk));
                          }
                      }),
                      0)
                << "in chunks of " << chunk;
        }
    }
    // Every message reached its handler whole, so the watch saw every copy made on the way.
    EXPECT_EQ(pins, 6);
    EXPECT_EQ(passwords, 6);
    EXPECT_EQ(freedBlocksHolding(kPassword, [] { QD::ProxySettings::clear(); }), 0);
}

}  // namespace
