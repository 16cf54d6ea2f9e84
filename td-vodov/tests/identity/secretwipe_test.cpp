// PINs and proxy passwords leave no copy behind in memory that the program gives back: this
// binary replaces the global allocation functions so that every block freed while a test watches
// is searched for the secret before it goes.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qd/secretallocator.h"
#include "testkit/recordingfrontend.h"
#include "tindrel/identity/proxysettings.h"

namespace {

// The secret that freed blocks are searched for while `watching` is set, and how many held it.
std::atomic<bool> watching{false};
char secret[64];
std::size_t secretLength = 0;
std::atomic<int> leftBehind{0};

void inspect(void* block, std::size_t size) noexcept {
    if (block == nullptr || !watching.load(std::memory_order_relaxed) || secretLength == 0) {
        return;
    }
    if (::memmem(block, size, secret, secretLength) != nullptr) {
        leftBehind.fetch_add(1);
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

// Watches the blocks freed during `work` for `text`; the number that still held it.
template <typename F>
int freedBlocksHolding(std::string_view text, F&& work) {
    std::memcpy(secret, text.data(), text.size());
    secretLength = text.size();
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

// Longer than a string keeps inside itself, so that each copy has a block of its own.
constexpr std::string_view kPin = "S3CRET-PIN-0123456789";
constexpr std::string_view kPassword = "pa55-W0RD-S3CRET-0123456789";

TEST(SecretWipe, TheWatchSeesWhatIsNotWiped) {
    EXPECT_GE(freedBlocksHolding(kPin, [] { (void)std::make_unique<std::string>(std::string(kPin)); }), 1);
    EXPECT_EQ(freedBlocksHolding(kPin, [] {
                  QD::SecretString kept(kPin);
                  kept += std::string_view(kPin);  // grows: the first block goes
              }),
              0);
}

TEST(SecretWipe, AReplacedOrClearedProxyPasswordIsOverwritten) {
    QD::ProxySettings::store({{"hostname", "proxy.example"}, {"port", 3128}, {"user", "u"}, {"password", kPassword}});
    const json next{{"hostname", "proxy.example"}, {"port", 3128}, {"user", "u"}, {"password", "other-password-0123456789"}};
    EXPECT_EQ(freedBlocksHolding(kPassword, [&] { QD::ProxySettings::store(next); }), 0);
    EXPECT_EQ(QD::ProxySettings::sProxyPassword, "other-password-0123456789");
    EXPECT_EQ(freedBlocksHolding("other-password-0123456789", [] { QD::ProxySettings::clear(); }), 0);
    EXPECT_FALSE(QD::ProxySettings::sProxyPassword.has_value());
}

TEST(SecretWipe, ControlChannelCopiesOfAPinOrPasswordAreOverwritten) {
    QD::Testkit::RecordingFrontend ipc;
    int pins = 0;
    ipc.addCallback("fido_pin", [&](const json& args) {
        pins += args.at("pin").get_ref<const std::string&>() == kPin;
        return true;
    });
    int passwords = 0;
    ipc.addCallback("proxy_settings", [&](const json& args) {
        passwords += args.at("password").get_ref<const std::string&>() == kPassword;
        return true;
    });
    // The app writes its keys in order, so "cmd" comes last.
    static constexpr std::string_view kPinLine = R"({"args":{"pin":"S3CRET-PIN-0123456789"},"cmd":"fido_pin"})" "\n";
    static constexpr std::string_view kPasswordLine =
        R"({"args":{"hostname":"proxy.example","password":"pa55-W0RD-S3CRET-0123456789","port":3128,"user":"u"},)"
        R"("cmd":"proxy_settings"})" "\n";

    // A whole line at once: the parsed message.
    EXPECT_EQ(freedBlocksHolding(kPin, [&] { ipc.queueReceivedData(kPinLine); }), 0);
    // A line in pieces: the buffer that gathers them, as it grows and when the line is done.
    EXPECT_EQ(freedBlocksHolding(kPin, [&] {
                  for (std::size_t at = 0; at < kPinLine.size(); at += 7) {
                      ipc.queueReceivedData(kPinLine.substr(at, 7));
                  }
              }),
              0);
    EXPECT_EQ(freedBlocksHolding(kPassword, [&] {
                  ipc.queueReceivedData(kPasswordLine.substr(0, 60));
                  ipc.queueReceivedData(kPasswordLine.substr(60));
              }),
              0);
    // Both messages reached their handlers whole, so the watch saw every copy made on the way.
    EXPECT_EQ(pins, 2);
    EXPECT_EQ(passwords, 1);
}

}  // namespace
