#include <gtest/gtest.h>

#include "qd/socket.h"

int main(int argc, char** argv) {
    QD::Socket::ignoreSigPipe();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
