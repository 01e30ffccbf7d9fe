#include "CorvexAgent/Common/ReceivedFileReveal.h"
#include "Platform/Fake/ManualLoop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;
using Paths = std::vector<std::string>;

// A peer sends file after file: the first shows at once, the ones that arrive within the next five
// seconds show together in one window when they are up, and a file after a quiet spell shows at once.
TEST(ReceivedFileReveal, OneWindowAtMostEveryFiveSecondsWithEveryFileOfTheWait) {
    ManualLoop loop;
    std::vector<Paths> shown;
    ReceivedFileReveal reveal(loop.makeQueue("main"), [&](const Paths& paths, auto) { shown.push_back(paths); });

    reveal.add("/d/1");
    EXPECT_THAT(shown, ElementsAre(Paths{"/d/1"}));
    loop.advance(1);
    reveal.add("/d/2");
    loop.advance(2);
    reveal.add("/d/3");
    loop.advance(1.75);
    EXPECT_EQ(shown.size(), 1u);
    loop.advance(0.25);  // five seconds after the first
    EXPECT_THAT(shown, ElementsAre(Paths{"/d/1"}, (Paths{"/d/2", "/d/3"})));

    // The pace holds from the last reveal: a file a second later waits four more.
    loop.advance(1);
    reveal.add("/d/4");
    loop.advance(3.75);
    EXPECT_EQ(shown.size(), 2u);
    loop.advance(0.25);
    EXPECT_EQ(shown.back(), Paths{"/d/4"});

    loop.advance(60);
    reveal.add("/d/5");
    EXPECT_EQ(shown.back(), Paths{"/d/5"});
    EXPECT_EQ(shown.size(), 4u);
}

// The session that received a file may end before its reveal is due: the file is still shown.
TEST(ReceivedFileReveal, AWaitingRevealOutlivesItsSession) {
    ManualLoop loop;
    std::vector<Paths> shown;
    auto reveal = std::make_unique<ReceivedFileReveal>(loop.makeQueue("main"),
                                                       [&](const Paths& paths, auto) { shown.push_back(paths); });
    reveal->add("/d/1");
    reveal->add("/d/2");
    reveal.reset();
    loop.advance(5);
    EXPECT_THAT(shown, ElementsAre(Paths{"/d/1"}, Paths{"/d/2"}));
}

}  // namespace
