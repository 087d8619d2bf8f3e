/*
 * Checks a pool that hands out shared pointers to reusable objects: the order of hand-out, growth
 * by five, the limit of 100 and the fate of released objects. A counting factory stamps objects
 * with their creation number, so an index shows which object came back and the counter shows how
 * many were made. Holding the shared pointer keeps an object busy, and dropping it makes the
 * object free again. The counter is declared before the pool that calls the factory, because the
 * factory refers to it.
 */
#include "util/allocator.hpp"
#include "util/check_ids.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Objects that remember the order in which the factory made them.
struct Numbered {
    int index = -1;
    std::vector<int> payload;
};

// The returned factory holds a reference to `made`, so the counter must live as long as the
// factory can still be called. Five calls give the indices 0 to 4 and leave `made` at 5.
util::Allocator<Numbered>::Factory numberingFactory(int& made) {
    return [&made] {
        auto object = std::make_unique<Numbered>();
        object->index = made++;
        return object;
    };
}

TEST(Allocator, FirstObjectIsIndexOneAndCallsRotate) {
    int made = 0;
    util::Allocator<Numbered> pool(numberingFactory(made), "numbers");
    std::vector<int> handedOut;
    for (int i = 0; i < 7; ++i)
        handedOut.push_back(pool.next()->index);  // released at once
    // The rotation wraps from index 4 to 0, so the object made first is handed out fifth.
    EXPECT_EQ(handedOut, (std::vector<int>{1, 2, 3, 4, 0, 1, 2}));
    EXPECT_EQ(made, 5);
    EXPECT_EQ(pool.size(), 5u);
}

TEST(Allocator, NameOnlyPoolValueInitialisesFiveObjects) {
    util::Allocator<std::vector<int>> pool("vectors");
    std::shared_ptr<std::vector<int>> first = pool.next();
    EXPECT_TRUE(first->empty());
    EXPECT_EQ(pool.size(), 5u);
}

TEST(Allocator, ReleasedObjectComesBackWithItsContents) {
    int made = 0;
    // The last argument sets the starting size to one object instead of the default five.
    util::Allocator<Numbered> pool(numberingFactory(made), "numbers", 1);
    {
        std::shared_ptr<Numbered> object = pool.next();
        EXPECT_EQ(object->index, 0);
        object->payload.assign(1000, 7);
    }
    std::shared_ptr<Numbered> again = pool.next();
    EXPECT_EQ(again->index, 0);
    // The thousand elements survive the release because the pool does not reset objects. A user
    // that needs a fresh state must clear the object itself.
    EXPECT_EQ(again->payload, std::vector<int>(1000, 7));
    EXPECT_EQ(pool.size(), 1u);

    // Held: the single-entry pool grows by five and hands out a new object.
    std::shared_ptr<Numbered> other = pool.next();
    // Growth adds the indices 1 to 5, and the test does not fix which of them comes first.
    EXPECT_NE(other->index, 0);
    EXPECT_EQ(pool.size(), 6u);
}

TEST(Allocator, HeldObjectsAreSkippedAndGrowthRescansFromTheCursor) {
    int made = 0;
    util::Allocator<Numbered> pool(numberingFactory(made), "numbers");
    std::vector<std::shared_ptr<Numbered>> held;
    for (int i = 0; i < 5; ++i)
        held.push_back(pool.next());
    // All five busy: the pool grows and the first new object (index 5) follows.
    held.push_back(pool.next());
    EXPECT_EQ(held.back()->index, 5);
    EXPECT_EQ(pool.size(), 10u);
    held.erase(held.begin() + 2);  // frees whichever object was handed out third (index 3)
    std::vector<int> indices;
    for (int i = 0; i < 5; ++i)
        indices.push_back(pool.next()->index);
    // The hand-outs so far were 1, 2, 3, 4, 0, 5. The scan goes on with 6 to 9, wraps, passes the
    // held 0, 1 and 2, and reaches the freed 3. A scan from the front would have returned 3 first.
    EXPECT_EQ(indices, (std::vector<int>{6, 7, 8, 9, 3}));
}

TEST(Allocator, FailsPastCapacityNamingPoolAndCapacity) {
    int made = 0;
    util::Allocator<Numbered> pool(numberingFactory(made), "API copy addFrame()");
    std::vector<std::shared_ptr<Numbered>> held;
    // The pool starts with five objects and grows 19 times by five to reach exactly 100, all of
    // them held.
    for (int i = 0; i < 100; ++i)
        held.push_back(pool.next());
    EXPECT_EQ(pool.size(), 100u);
    try {
        // This is request 101: the pool first adds five objects and then throws because it has
        // passed the limit.
        pool.next();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Tavirel error: Allocator `API copy addFrame()` reached max capacity: 100.");
    }
    // The five objects made by the failed growth stay, and are handed out
    // once asked for again.
    EXPECT_EQ(pool.size(), 105u);
    EXPECT_EQ(made, 105);
    held.push_back(pool.next());
    EXPECT_GE(held.back()->index, 100);
    EXPECT_EQ(pool.size(), 105u);
}

TEST(Allocator, FullPoolHandsOutUnpooledObjectsWarnedOnce) {
    int made = 0;
    util::Allocator<Numbered> pool(numberingFactory(made), "API output store");
    std::vector<std::shared_ptr<Numbered>> held;
    testing::internal::CaptureStderr();
    // The first 100 requests fill the pool. The last three call the factory once each, so `made`
    // ends at 103 while the pool size stays at 100.
    for (int i = 0; i < 103; ++i)
        held.push_back(pool.nextOrUnpooled());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: Allocator `API output store` has all of its 100 objects in use; "
              "handing out objects outside the pool.\n");
    EXPECT_EQ(pool.size(), 100u);
    EXPECT_EQ(made, 103);
    EXPECT_EQ(held[100]->index, 100);
    // Unpooled objects are the holder's alone and never come back.
    EXPECT_EQ(held[101].use_count(), 1);
    held.erase(held.begin() + 100, held.end());
    // A pooled object let go is handed out again.
    const int freed = held[7]->index;
    held.erase(held.begin() + 7);
    // The released object is the only free one in the pool, so it must come back wherever the
    // cursor stands, without a call to the factory.
    EXPECT_EQ(pool.nextOrUnpooled()->index, freed);
    EXPECT_EQ(made, 103);
}

TEST(Allocator, EmptyFactoryIsAnInternalCheck) {
    try {
        // The constructor itself must throw, so an empty factory is noticed before the first
        // object is asked for.
        util::Allocator<Numbered> pool(util::Allocator<Numbered>::Factory(), "broken");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Tavirel error: x:" + std::to_string(util::kCheckAllocatorFactory));
    }
}

TEST(Allocator, ObjectsOutliveThePool) {
    std::shared_ptr<Numbered> kept;
    {
        int made = 0;
        util::Allocator<Numbered> pool(numberingFactory(made), "short-lived");
        kept = pool.next();
        kept->payload = {1, 2, 3};
    }
    // The count of one shows that the pool gave up its own reference when it was destroyed,
    // leaving `kept` as the sole owner.
    EXPECT_EQ(kept.use_count(), 1);
    EXPECT_EQ(kept->payload, (std::vector<int>{1, 2, 3}));
}

}  // namespace
