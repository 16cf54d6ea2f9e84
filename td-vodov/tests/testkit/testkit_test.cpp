/*
 * Checks the helpers that other tests build on: a clock advanced by hand that drives the event
 * loop, a log capture, and a fake identity with registration, deferred loading and token signing.
 * Each test creates its own objects, and only the log is shared by the whole process.
 */
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qd/eventloop.h"
#include "qd/log.h"
#include "testkit/fakeidentity.h"
#include "testkit/logcapture.h"
#include "manualclock.h"

namespace {

using namespace std::chrono_literals;

// The kit's own promises, which later tests rely on.

TEST(Testkit, ManualClockDrivesLongTimersWithoutSleeping) {
    QD::Test::ManualClock clock;
    QD::EventLoop loop(clock);
    int runs = 0;
    auto timer = loop.addTimer(3'600'000, [&runs] {
        ++runs;
        return false;
    });
    // Each step finds something due (the loop's own one-second clock timer at least), so none waits.
    clock.advance(3'599'999ms);
    loop.step();
    EXPECT_EQ(runs, 0);
    clock.advance(1ms);
    // An assertion that ends the test, because a step with nothing due would wait.
    ASSERT_TRUE(loop.hasEvents());
    loop.step();
    EXPECT_EQ(runs, 1);
    // The two advances add up to one hour, so now() reads 4600 s from a start of 1000 s, while the
    // coarse time is still 4599 s. A timer can therefore run before the coarse time has reached
    // its due time.
    EXPECT_EQ(loop.coarseNow(), QD::EventLoop::TimePoint(1000s + 3599s));
    EXPECT_EQ(loop.now(), QD::EventLoop::TimePoint(1000s + 1h));
}

TEST(Testkit, LogCaptureSeesOtherThreadsAndRestoresTheLog) {
    // Read before the capture exists and compared after the inner scope has destroyed it.
    const int threshold = QD::Log::log_threshold.load();
    {
        QD::Testkit::LogCapture log;
        QD_LOG(QD::Log::Debug, "here {}", 1);
        // Joined at once, so the other thread's log call has returned before the checks below.
        std::thread([] { QD_LOG(QD::Log::Warning, "there {}", 2); }).join();
        EXPECT_EQ(log.messages("Debug"), (std::vector<std::string>{"here 1"}));
        EXPECT_TRUE(log.waitFor("Warning", "there 2", 1s));
        EXPECT_EQ(log.count("Warning", "there"), 1u);
        // A critical message throws out of the logging call itself, yet the line is captured, as
        // the next check shows.
        EXPECT_THROW(QD_LOG(QD::Log::Critical, "stop"), QD::Log::CriticalError);
        EXPECT_TRUE(log.contains("Critical", "stop"));
        log.clear();
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_EQ(QD::Log::log_threshold.load(), threshold);
}

TEST(Testkit, FakeIdentity) {
    QD::Testkit::FakeIdentity identity(QD::Protocol::NodeId("0000000000000001"),
                                       QD::Protocol::NodeId("00000000000000ff"), 1);
    EXPECT_EQ(identity.extension(), 1);
    EXPECT_EQ(identity.extensionSize(), 173u);
    EXPECT_EQ(QD::Crypto::Secp256R1::publicKeyFromPrivateKey(identity.signingKey().private_key),
              identity.signingKey().public_key);

    identity.setRegistrationToken("invite-token");
    EXPECT_FALSE(identity.isRegistered());
    identity.setRegistered();
    EXPECT_TRUE(identity.isRegistered());
    EXPECT_EQ(identity.setRegisteredCalls(), 1);

    // Holds the callback back until completeLoad(), so a test can act between the request and its
    // answer.
    identity.deferLoad();
    bool loaded = false;
    identity.loadCredentials([&loaded] { loaded = true; });
    EXPECT_FALSE(loaded);
    identity.completeLoad();
    EXPECT_TRUE(loaded);

    nlohmann::json answer;
    identity.signToken("challenge", [&answer](nlohmann::json result) { answer = std::move(result); });
    ASSERT_EQ(answer["type"], "app");
    const QD::Crypto::Secp256R1::Signature signature(answer["signature"].get<std::string>());
    // The signature covers the SHA-256 digest of the token's 9 characters, without a terminator,
    // and is checked against the registration key, not the signing key.
    const auto digest = QD::Crypto::SHA256::hash("challenge", 9);
    EXPECT_TRUE(QD::Crypto::Secp256R1::verify(signature, identity.registrationKeyPair().public_key,
                                              digest.data(), digest.size()));

    identity.setExtension(0, 0);
    EXPECT_EQ(identity.extension(), 0);
    EXPECT_EQ(identity.extensionSize(), 0u);
}

}  // namespace
