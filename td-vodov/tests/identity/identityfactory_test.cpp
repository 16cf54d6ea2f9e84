#include <gtest/gtest.h>

#include "tindrel/identity/identityfactory.h"

namespace {

TEST(IdentityFactory, BuildsTheIdentityOfEachMethodThatTheProgramHas) {
    struct Case {
        const char* method;
        int extension;
    };
    for (const Case& c : {Case{"app", 2}, Case{"sso", 3}}) {
        const auto identity = QD::createIdentity(c.method);
        ASSERT_NE(identity, nullptr) << c.method;
        EXPECT_EQ(identity->extension(), c.extension) << c.method;
        EXPECT_TRUE(identity->isRegistered()) << c.method;
        EXPECT_TRUE(identity->id().isZero()) << c.method;
    }
    for (const char* unknown : {"", "APP", "sso ", "bogus"}) {
        EXPECT_EQ(QD::createIdentity(unknown), nullptr) << unknown;
    }
}

}  // namespace
