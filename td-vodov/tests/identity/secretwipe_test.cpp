// PINs and proxy passwords leave no copy behind in memory that the program gives back, in memory
// that it keeps but no longer uses, or on the stack: this binary replaces the global allocation
// functions so that every block freed while a test watches is searched for the secret before it
// goes, and every block allocated while a test tracks them can be searched while it lives; work
// whose stack is searched runs on a thread whose stack is memory of the test's own.

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qd/eventloop.h"
#include "qd/secretallocator.h"
#include "qd/systemclock.h"
#include "qd/textutils.h"
#include "testkit/fakeapp.h"
#include "testkit/logcapture.h"
#include "testkit/recordingfrontend.h"
#include "testkit/testnode.h"
#include "tindrel/engine/macosfrontendipc.h"
#include "tindrel/engine/secretjson.h"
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

// Whether `size` bytes at `memory` hold a piece of `text`. Read byte by byte and without the
// address sanitizer's checks: a stack that is searched holds its red zones too.
__attribute__((no_sanitize("address"))) bool holdsPiece(const void* memory, std::size_t size, std::string_view text) {
    const auto* bytes = static_cast<const volatile unsigned char*>(memory);
    for (std::size_t at = 0; at + kPiece <= text.size(); ++at) {
        for (std::size_t i = 0; i + kPiece <= size; ++i) {
            std::size_t n = 0;
            while (n < kPiece && bytes[i + n] == static_cast<unsigned char>(text[at + n])) {
                ++n;
            }
            if (n == kPiece) {
                return true;
            }
        }
    }
    return false;
}

void inspect(void* block, std::size_t size) noexcept {
    if (block == nullptr || !watching.load(std::memory_order_relaxed) || secretLength < kPiece) {
        return;
    }
    if (holdsPiece(block, size, std::string_view(secret, secretLength))) {
        leftBehind.fetch_add(1);
    }
}

// The blocks allocated while `tracking` is set that have not been freed yet.
std::atomic<bool> tracking{false};
std::atomic_flag trackedLock = ATOMIC_FLAG_INIT;
std::array<void*, 1 << 16> tracked;
std::size_t trackedCount = 0;
bool trackedOverflow = false;

struct TrackedLock {
    TrackedLock() {
        while (trackedLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~TrackedLock() { trackedLock.clear(std::memory_order_release); }
};

void track(void* block) noexcept {
    if (!tracking.load(std::memory_order_relaxed)) {
        return;
    }
    TrackedLock lock;
    if (trackedCount == tracked.size()) {
        trackedOverflow = true;
        return;
    }
    tracked[trackedCount++] = block;
}

void untrack(void* block) noexcept {
    TrackedLock lock;
    for (std::size_t i = trackedCount; i-- > 0;) {
        if (tracked[i] == block) {
            tracked[i] = tracked[--trackedCount];
            return;
        }
    }
}

void* allocate(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    track(block);
    return block;
}

void release(void* block) noexcept {
    if (block != nullptr) {
        inspect(block, ::malloc_usable_size(block));
        untrack(block);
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

// Tracks the blocks allocated during `work`; afterwards, the number of those still allocated that
// hold a piece of `text`.
template <typename F>
int liveBlocksHolding(std::string_view text, F&& work) {
    {
        TrackedLock lock;
        trackedCount = 0;
        trackedOverflow = false;
    }
    tracking = true;
    work();
    tracking = false;
    TrackedLock lock;
    EXPECT_FALSE(trackedOverflow);
    int holding = 0;
    for (std::size_t i = 0; i < trackedCount; ++i) {
        holding += holdsPiece(tracked[i], ::malloc_usable_size(tracked[i]), text) ? 1 : 0;
    }
    return holding;
}

// The address sanitizer's switch for keeping locals in frames of its own, away from the stack,
// so that it can catch uses after return; absent without the sanitizer.
extern "C" __attribute__((weak)) int __asan_option_detect_stack_use_after_return;

// Runs `work` on a thread whose stack is memory of the test's, and tells whether that stack holds
// a piece of `text` once `work` has returned. The thread waits meanwhile without a call, so that
// nothing else runs where the frames of `work` were. Locals are kept on that stack, where the
// program keeps them without the sanitizer.
bool stackHolding(std::string_view text, const std::function<void()>& work) {
    constexpr std::size_t kStackSize = 1024 * 1024;
    void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) {
        ADD_FAILURE() << "no memory for a stack";
        return false;
    }
    int* const fakeFrames = &__asan_option_detect_stack_use_after_return;
    const int fakeFramesBefore = fakeFrames != nullptr ? *fakeFrames : 0;
    if (fakeFrames != nullptr) {
        *fakeFrames = 0;
    }
    struct Run {
        const std::function<void()>& work;
        std::atomic<int> step{0};  // 1: work done, 2: searched
    } run{work};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack, kStackSize);
    pthread_t thread;
    const int created = pthread_create(
        &thread, &attributes,
        [](void* r) -> void* {
            auto& run = *static_cast<Run*>(r);
            run.work();
            run.step = 1;
            while (run.step.load() != 2) {
            }
            return nullptr;
        },
        &run);
    pthread_attr_destroy(&attributes);
    bool holding = false;
    if (created == 0) {
        while (run.step.load() != 1) {
            std::this_thread::yield();
        }
        holding = holdsPiece(stack, kStackSize, text);
        run.step = 2;
        pthread_join(thread, nullptr);
    }
    if (fakeFrames != nullptr) {
        *fakeFrames = fakeFramesBefore;
    }
    EXPECT_EQ(created, 0);
    ::munmap(stack, kStackSize);
    return holding;
}

// Leaves a copy of `text` (up to 15 bytes) in its frame, as a short string would.
__attribute__((noinline)) void leaveOnStack(std::string_view text) {
    char copy[16] = {};
    std::memcpy(copy, text.data(), std::min(text.size(), sizeof(copy) - 1));
    asm volatile("" : : "r"(copy) : "memory");
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    void* block = std::malloc(size == 0 ? 1 : size);
    track(block);
    return block;
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    void* block = std::malloc(size == 0 ? 1 : size);
    track(block);
    return block;
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace {

using nlohmann::json;

using QD::Testkit::LogCapture;

// Longer than a string keeps inside itself, so that each copy has a block of its own, and with no
// piece in common with each other or with the rest of the lines.
constexpr std::string_view kPin = "Kq7vZt2wHx9uLm4pRb8sY";
constexpr std::string_view kPassword = "Vn8#Yd3s!Gc6jUf1@Pe5Wa";
// Short enough to stay inside a string object, wherever that object is.
constexpr std::string_view kShortPin = "Qz8#k2Lm";
constexpr std::string_view kShortPassword = "Jw5$hX3e";

std::string pinLine(std::string_view pin, bool cmdFirst) {
    const std::string args = R"({"pin":")" + std::string(pin) + R"("})";
    return cmdFirst ? R"({"cmd":"fido_pin","args":)" + args + "}" : R"({"args":)" + args + R"(,"cmd":"fido_pin"})";
}

std::string passwordLine(std::string_view password, bool cmdFirst) {
    const std::string args =
        R"({"hostname":"proxy.example","password":")" + std::string(password) + R"(","port":3128,"user":"u"})";
    return cmdFirst ? R"({"cmd":"proxy_settings","args":)" + args + "}"
                    : R"({"args":)" + args + R"(,"cmd":"proxy_settings"})";
}

// A channel with the node's handling of the two commands that carry secrets: the PIN is only
// read, the proxy password is stored as the node stores it. Counts the commands that brought
// `secret` whole.
struct SecretChannel {
    explicit SecretChannel(std::string_view secret) {
        ipc.addCallback("fido_pin", [this, secret](const QD::SecretJson& args) {
            received += args.at("pin").get_ref<const QD::SecretString&>() == secret;
            return true;
        });
        ipc.addCallback("proxy_settings", [this, secret](const QD::SecretJson& args) {
            QD::ProxySettings::store(args);
            received += QD::ProxySettings::sProxyPassword == secret;
            return true;
        });
    }
    ~SecretChannel() { QD::ProxySettings::clear(); }

    QD::Testkit::RecordingFrontend ipc;
    int received = 0;
};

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

TEST(SecretWipe, TheOtherSearchesSeeWhatIsNotWiped) {
    // A copy left in a frame that has returned.
    EXPECT_TRUE(stackHolding(kShortPin, [] { leaveOnStack(kShortPin); }));
    EXPECT_FALSE(stackHolding(kShortPin, [] { leaveOnStack("nothing secret"); }));
    // Blocks that live on, and what is in them beyond the end of their text.
    std::unique_ptr<std::string> kept;
    EXPECT_EQ(liveBlocksHolding(kPin, [&] { kept = std::make_unique<std::string>(kPin); }), 1);
    EXPECT_EQ(liveBlocksHolding(kPin, [&] {
                  kept = std::make_unique<std::string>(kPin);
                  kept->clear();
              }),
              1);
    EXPECT_EQ(liveBlocksHolding(kPin, [&] { kept = std::make_unique<std::string>(kPassword); }), 0);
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

TEST(SecretWipe, AControlChannelLineLeavesNoPinOrPasswordOnTheStack) {
    struct Case {
        std::string name;
        std::string_view secret;
        std::string line;
    };
    // A short secret stays in the parser's string for the token it reads until a later string
    // takes its place, and in every short string that copies it; a long one has a block of its
    // own, but its first bytes were read into the short form first.
    const std::vector<Case> cases = {
        {"short PIN, cmd last", kShortPin, pinLine(kShortPin, false)},
        {"short PIN, cmd first", kShortPin, pinLine(kShortPin, true)},
        {"short password, cmd last", kShortPassword, passwordLine(kShortPassword, false)},
        {"short password, cmd first", kShortPassword, passwordLine(kShortPassword, true)},
        {"short password, last of all", kShortPassword,
         R"({"cmd":"proxy_settings","args":{"hostname":"proxy.example","port":3128,"user":"u","password":")" +
             std::string(kShortPassword) + R"("}})"},
        {"long PIN", kPin, pinLine(kPin, false)},
        {"short PIN in a line that ends in it", kShortPin, R"({"args":{"pin":")" + std::string(kShortPin)},
        {"short PIN before a bad escape", kShortPin, R"({"args":{"pin":")" + std::string(kShortPin) + R"(\q"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The parse alone, whose frames nothing else has used since: the message goes later, on
        // another stack.
        std::optional<QD::SecretJson> message;
        EXPECT_FALSE(stackHolding(c.secret, [&] {
            try {
                message.emplace(QD::parseSecretJson(c.line, {32, 100}));
            } catch (const nlohmann::json::exception&) {
            }
        }));
        const bool parsed = message.has_value();
        message.reset();
        // The whole way through the channel to the handler.
        SecretChannel channel(c.secret);
        LogCapture log;
        const std::string line = c.line + "\n";
        EXPECT_FALSE(stackHolding(c.secret, [&] { channel.ipc.queueReceivedData(line); }));
        // Either the handler had it, or the line was refused with a warning.
        EXPECT_EQ(channel.received, parsed ? 1 : 0);
        EXPECT_EQ(log.messages("Warning").empty(), parsed);
    }
}

TEST(SecretWipe, AMalformedLineLeavesNoCopyOfItsPinAndNoWarningQuotesIt) {
    struct Case {
        std::string name;
        std::string_view pin;
        std::string line;
    };
    std::vector<Case> cases;
    for (const std::string_view pin : {kPin, kShortPin}) {
        const std::string head = R"({"cmd":"fido_pin","args":{"pin":")" + std::string(pin);
        // The parser stops inside the PIN's string, the token that its error texts quote.
        cases.push_back({"ends in the PIN", pin, head});
        cases.push_back({"a control character after the PIN", pin, head + "\x01" + R"("}})"});
        cases.push_back({"a bad escape after the PIN", pin, head + R"(\x"}})"});
        cases.push_back({"a broken UTF-8 sequence after the PIN", pin, head + "\xc3(" + R"("}})"});
        cases.push_back({"a bad \\u escape after the PIN", pin, head + R"(\u12x4"}})"});
        // ... and right after it.
        cases.push_back({"no comma after the PIN", pin, head + R"(" "x":1}})"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ", PIN of " + std::to_string(c.pin.size()) + " bytes");
        SecretChannel channel(c.pin);
        LogCapture log;
        const std::string line = c.line + "\n";
        EXPECT_EQ(freedBlocksHolding(c.pin, [&] { channel.ipc.queueReceivedData(line); }), 0);
        EXPECT_EQ(channel.received, 0);
        const auto warnings = log.messages("Warning");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind("FrontendIPC: Failed to parse incoming line: ", 0), 0u) << warnings[0];
        EXPECT_FALSE(holdsPiece(warnings[0].data(), warnings[0].size(), c.pin)) << warnings[0];
    }
}

// What a socket would bring: `stream` in reads of 4096 bytes.
void feedInReads(QD::FrontendIPC& ipc, std::string_view stream) {
    for (std::size_t at = 0; at < stream.size(); at += 4096) {
        ipc.queueReceivedData(stream.substr(at, 4096));
    }
}

TEST(SecretWipe, ReceivedLinesAreOverwrittenAsTheyAreTaken) {
    struct Case {
        std::string name;
        std::string_view secret;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"PINs", kPin, pinLine(kPin, false)},
        {"short PINs", kShortPin, pinLine(kShortPin, true)},
        {"passwords", kPassword, passwordLine(kPassword, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string stream;
        for (int i = 0; i < 500; ++i) {
            stream += c.line + "\n";
        }
        // Ending on a line feed, and ending inside a line that carries no secret.
        for (const std::string& end : {std::string(), std::string(R"({"cmd":"fido_pin","args":)")}) {
            const std::string bytes = stream + end;
            std::unique_ptr<SecretChannel> channel;
            // What the channel keeps while it lives: its buffer of received bytes above all. The
            // stored proxy password is dropped before the search, the only copy meant to stay.
            EXPECT_EQ(liveBlocksHolding(c.secret,
                                        [&] {
                                            channel = std::make_unique<SecretChannel>(c.secret);
                                            feedInReads(channel->ipc, bytes);
                                            QD::ProxySettings::clear();
                                        }),
                      0)
                << (end.empty() ? "at a line feed" : "inside a line");
            EXPECT_EQ(channel->received, 500);
        }
    }
}

TEST(SecretWipe, AnUnfinishedLineIsOverwrittenWhenTheChannelEnds) {
    const std::string unfinished = R"({"cmd":"tick","args":{}})" "\n" R"({"args":{"pin":")" + std::string(kPin);
    for (const bool appCloses : {true, false}) {
        SCOPED_TRACE(appCloses ? "the app closes its end" : "the channel is closed");
        QD::SystemClock clock;
        QD::EventLoop loop{clock};
        QD::Testkit::FakeApp app;
        std::unique_ptr<QD::MacOSFrontendIPC> ipc;
        bool ticked = false;
        bool ended = false;
        EXPECT_EQ(liveBlocksHolding(kPin,
                                    [&] {
                                        ipc = std::make_unique<QD::MacOSFrontendIPC>(&loop);
                                        ipc->connect(app.port());
                                        ASSERT_TRUE(app.accept());
                                        ipc->addCallback("tick", [&](const QD::SecretJson&) {
                                            ticked = true;
                                            return true;
                                        });
                                        // One write, read at once: the line before the PIN is
                                        // handled once the unfinished one is kept.
                                        ASSERT_TRUE(app.write(unfinished));
                                        ASSERT_TRUE(QD::Testkit::runUntil(loop, [&] { return ticked; }));
                                        if (appCloses) {
                                            app.closeConnection();
                                            ended = QD::Testkit::runUntil(loop, [&] { return loop.exiting(); });
                                        } else {
                                            ipc->close();
                                            ended = !ipc->connected();
                                        }
                                    }),
                  0);
        EXPECT_TRUE(ended);
    }
}

}  // namespace
