// Two nodes in one process on loopback UDP, each with its own packet threads: an orchestrator
// and a client complete the signed handshake for every kind of signing extension, and a new
// client's registration reaches the orchestrator and ends in a registered session.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qd/systemclock.h"
#include "testkit/logcapture.h"
#include "testkit/testnode.h"

namespace {

using namespace std::chrono_literals;
using namespace QD::Testkit;
using QD::Node;
using QD::Peer;

class LoopbackPair : public ::testing::Test {
protected:
    QD::SystemClock clock;
    QD::EventLoop loop{clock};
    LogCapture log;
};

class HandshakeOverLoopback : public LoopbackPair, public ::testing::WithParamInterface<int> {};

TEST_P(HandshakeOverLoopback, OrchestratorAndClientConnect) {
    TestNode orchestrator(loop, Node::Role::Orchestrator, nodeId(0x0100), 0);
    TestNode client(loop, Node::Role::Client, nodeId(0x0200), static_cast<std::uint8_t>(GetParam()));
    orchestrator.node().orchestrationClient().publishNodeMeta({{client.id(), client.meta(false, false)}});
    client.node().setOrchestrators({orchestrator.meta(true, true)});
    orchestrator.start();
    client.start();

    ASSERT_TRUE(runUntil(loop, [&] {
        return client.stateOf(orchestrator.id()) == Peer::State::Connected &&
               orchestrator.stateOf(client.id()) == Peer::State::Connected;
    }));
    EXPECT_EQ(client.node().orchestrationNode(), orchestrator.id());
    EXPECT_EQ(orchestrator.peer(client.id())->transportAddress(), client.address());
    EXPECT_FALSE(log.contains("Warning", "Handshake error"));
}

INSTANTIATE_TEST_SUITE_P(Extensions, HandshakeOverLoopback, ::testing::Values(0, 1, 2, 3));

TEST_F(LoopbackPair, RegistrationThenSignedSession) {
    TestNode orchestrator(loop, Node::Role::Orchestrator, nodeId(0x0100), 0);
    TestNode client(loop, Node::Role::Client, nodeId(0x0200), 2);
    client.identity().setRegistrationToken("invite-123");

    std::mutex mutex;
    std::vector<nlohmann::json> registrations;
    orchestrator.node().orchestrationClient().setFrameWriter([&](const std::string& text) {
        nlohmann::json frame = nlohmann::json::parse(text);
        if (frame["type"] == "register_node_public_key") {
            std::lock_guard lock(mutex);
            registrations.push_back(std::move(frame["data"]));
        }
    });
    // Listed without a key until the registration has gone through.
    QD::NodeMeta listed = client.meta(false, false);
    listed.public_key = {};
    orchestrator.node().orchestrationClient().publishNodeMeta({{client.id(), listed}});
    client.node().setOrchestrators({orchestrator.meta(true, true)});
    EXPECT_EQ(client.stateOf(orchestrator.id()), Peer::State::Registering);
    orchestrator.start();
    client.start();

    ASSERT_TRUE(runUntil(loop, [&] {
        std::lock_guard lock(mutex);
        return !registrations.empty();
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(registrations[0]["id"], client.id().toString());
        EXPECT_EQ(registrations[0]["registration_token"], "invite-123");
        EXPECT_EQ(registrations[0]["public_key"], client.identity().registrationPublicKey().toString());
    }
    EXPECT_EQ(client.identity().setRegisteredCalls(), 0);

    // The orchestrator's next peer list carries the key: it opens the signed handshake.
    orchestrator.node().setPeerPublicKey(client.id(), client.identity().registrationPublicKey());
    // The peer reports the registration on its packet thread just after it shows Connected.
    ASSERT_TRUE(runUntil(loop, [&] {
        return client.stateOf(orchestrator.id()) == Peer::State::Connected &&
               orchestrator.stateOf(client.id()) == Peer::State::Connected &&
               client.identity().setRegisteredCalls() > 0;
    }));
    EXPECT_EQ(client.identity().setRegisteredCalls(), 1);
    EXPECT_TRUE(client.identity().isRegistered());
}

}  // namespace
