// The orchestration client's published node certificates.

#include <string>

#include <gtest/gtest.h>

#include "testkit/testnode.h"

namespace {

using namespace QD::Testkit;

// A KeepAlive from an orchestrator may carry no certificate text; the certificate that the next
// TLS connection to that orchestrator trusts stays.
TEST(OrchestrationClientCertificates, EmptyTextKeepsTheStoredCertificate) {
    FakeClock clock;
    QD::EventLoop loop{clock};
    TestNode node(loop, QD::Node::Role::Client, nodeId(1), 0, TestNode::Transport::Fake);
    QD::OrchestrationClient& client = node.node().orchestrationClient();
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

    client.setNodeCertificate(nodeId(9), "");
    EXPECT_EQ(client.nodeCertificate(nodeId(9)), std::nullopt);
    client.setNodeCertificate(nodeId(9), pem);
    client.setNodeCertificate(nodeId(9), "");
    EXPECT_EQ(client.nodeCertificate(nodeId(9)), pem);
    client.setNodeCertificate(nodeId(9), "other");
    EXPECT_EQ(client.nodeCertificate(nodeId(9)), "other");
    EXPECT_EQ(client.nodeCertificate(nodeId(8)), std::nullopt);
}

}  // namespace
