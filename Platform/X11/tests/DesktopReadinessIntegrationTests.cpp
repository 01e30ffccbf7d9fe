// DesktopReadiness against the test X server, which offers every extension the host needs, and
// against a display that does not exist.

#include "Platform/X11/DesktopReadiness.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(DesktopReadiness, FindsTheExtensionsOfTheTestServerAndNothingWithoutAServer) {
    const char* address = std::getenv("ORVANE_TEST_DISPLAY");
    ASSERT_NE(address, nullptr) << "ORVANE_TEST_DISPLAY is not set: run these tests through scripts/test";

    HostReadiness found;
    found.soundServer = false;  // not the probe's to touch
    DesktopReadiness::probe(found, address);
    EXPECT_TRUE(found.displayReachable);
    EXPECT_TRUE(found.sharedMemory);
    EXPECT_TRUE(found.damage);
    EXPECT_TRUE(found.randr);
    EXPECT_TRUE(found.xtest);
    EXPECT_TRUE(found.controllable());
    EXPECT_FALSE(found.soundServer);

    HostReadiness none;
    DesktopReadiness::probe(none, ":4711");  // no server listens there
    EXPECT_FALSE(none.displayReachable);
    EXPECT_FALSE(none.screenCapture());
    EXPECT_FALSE(none.inputControl());
    EXPECT_TRUE(none.soundServer);
}
