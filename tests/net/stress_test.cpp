// Echo through one port served by a pool, many connections at once: every
// byte must come back in order, whichever worker handles which packet.
#include "loopback.h"

namespace {

class Echo : public WinsockTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(Echo, ManyConnectionsThroughOnePoolEchoEveryByte) {
    Port port(GetParam());
    EchoEveryByte(port.h, 16, 6, 200);
}

INSTANTIATE_TEST_SUITE_P(Concurrency, Echo, ::testing::Values(0u, 1u));

}  // namespace
