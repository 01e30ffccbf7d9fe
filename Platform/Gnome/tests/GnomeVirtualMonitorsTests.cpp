// A virtual monitor's feed: the pictures its one stream delivers, shared with the capture streams
// that read it, and its end.

#include "Platform/Gnome/GnomeVirtualMonitors.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A 4×2 picture filled with `value`.
struct Painted {
    std::vector<uint8_t> pixels;
    PipeWireFrameStream::Picture picture;
    explicit Painted(uint8_t value) : pixels(4 * 2 * 4, value) {
        picture.data = pixels.data();
        picture.width = 4;
        picture.height = 2;
        picture.stride = 16;
    }
};

struct Seen {
    std::vector<GnomeVirtualMonitors::Feed::Picture> pictures;
    std::vector<GnomeVirtualMonitors::Feed::End> ends;
    GnomeVirtualMonitors::Feed::Handlers handlers() {
        GnomeVirtualMonitors::Feed::Handlers handlers;
        handlers.onPicture = [this](const GnomeVirtualMonitors::Feed::Picture& picture) { pictures.push_back(picture); };
        handlers.onEnd = [this](const GnomeVirtualMonitors::Feed::End& end) { ends.push_back(end); };
        return handlers;
    }
};

TEST(GnomeVirtualMonitorFeed, ALateReaderGetsTheStillPictureAndEveryReaderHearsTheEndOnce) {
    GnomeVirtualMonitors::Feed feed;
    feed.publish(Painted(7).picture);

    // The monitor sends nothing while it is still: a reader joining now gets the newest picture at once.
    Seen first;
    const uint64_t id = feed.subscribe(first.handlers());
    ASSERT_NE(id, 0u);
    ASSERT_EQ(first.pictures.size(), 1u);
    EXPECT_EQ(first.pictures[0].image->data[0], 7);
    EXPECT_FALSE(first.pictures[0].damage) << "a picture from before the reader came is all new to it";

    Painted next(9);
    next.picture.damage = std::vector<PipeWireFrameStream::Rect>{{1, 0, 2, 1}};
    feed.publish(next.picture);
    ASSERT_EQ(first.pictures.size(), 2u);
    EXPECT_EQ(first.pictures[1].image->data[0], 9);
    ASSERT_TRUE(first.pictures[1].damage);
    EXPECT_EQ(first.pictures[1].damage->size(), 1u);

    Seen gone;
    feed.unsubscribe(feed.subscribe(gone.handlers()));
    feed.end({"removed", true});
    feed.end({"failed"});
    feed.publish(Painted(3).picture);
    const std::vector<GnomeVirtualMonitors::Feed::End> removed{{"removed", true}};
    EXPECT_EQ(first.ends, removed);
    EXPECT_EQ(first.pictures.size(), 2u) << "a picture after the end";
    EXPECT_TRUE(gone.ends.empty());

    Seen late;
    EXPECT_EQ(feed.subscribe(late.handlers()), 0u);
    EXPECT_EQ(late.ends, removed);
    EXPECT_TRUE(late.pictures.empty());
}

TEST(GnomeVirtualMonitorFeed, PicturesAReaderStillHoldsAreNeverOverwritten) {
    GnomeVirtualMonitors::Feed feed;
    std::vector<std::shared_ptr<PixelBuffer>> held;  // the readers' views, as capture streams keep them
    GnomeVirtualMonitors::Feed::Handlers handlers;
    handlers.onPicture = [&](const GnomeVirtualMonitors::Feed::Picture& picture) {
        held.push_back(std::make_shared<PixelBuffer>(*picture.image));
    };
    feed.subscribe(std::move(handlers));
    for (int value = 1; value <= 20; ++value) feed.publish(Painted(static_cast<uint8_t>(value)).picture);
    ASSERT_EQ(held.size(), 20u);
    for (size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(held[i]->data[0], i + 1) << "picture " << i << " was reused while held";
        EXPECT_EQ(held[i]->data[held[i]->stride + 15], i + 1);
    }
    // Released views make their images free for the next pictures again.
    held.clear();
    feed.publish(Painted(42).picture);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]->data[0], 42);
}

}  // namespace
