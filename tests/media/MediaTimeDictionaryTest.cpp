/*
 * Checks two dictionaries keyed by media time, one holding images and one holding point lists.
 * Lookups, GetOrCreate, key listing and some of the erasing calls run with the dictionary itself
 * locked through std::lock_guard, while Set, Contains, Size, Clear and EraseBefore are called
 * without a guard. Small helpers build keys and one-colour images, and the tests compare the
 * frames or pixels that are left. The last test lets four writers and a trimming thread work on
 * the same two dictionaries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "media/MediaTimeDictionary.h"

using namespace Orvane::Quillane;
using Orvane::Media::MediaTime;

namespace {

// A frame lasts 1000 ticks at 25000 ticks per second, so At(10) is tick 10000, or 0.4 s, and there
// is room for times between two keys.
MediaTime At(int64_t frame) { return {frame * 1000, 1000, 25000}; }

cv::Mat Filled(int value) { return cv::Mat(2, 3, CV_8UC1, cv::Scalar(value)); }

// A miss gives -1, which no 8-bit pixel can hold, so it cannot be mistaken for a stored value.
int ValueAt(ImageDictionary& d, const MediaTime& t) {
    std::lock_guard<ImageDictionary> guard(d);
    cv::Mat out;
    return d.TryGet(t, out) ? out.at<uint8_t>(0, 0) : -1;
}

// Turns keys back into frame numbers (10000 / 1000 = 10) in the order KeysLocked lists them, so a
// comparison with the result checks order as well as content.
std::vector<int64_t> Frames(ImageDictionary& d) {
    std::lock_guard<ImageDictionary> guard(d);
    std::vector<int64_t> frames;
    for (const MediaTime& t : d.KeysLocked()) frames.push_back(t.Ticks / t.TicksPerFrame);
    return frames;
}

// The edge cases of the image dictionary, each on a dictionary holding frames 9, 10, 11.
TEST(MediaTimeDictionaryTest, ImageDictionaryEdgeCases) {
    struct Case {
        const char* name;
        // A plain function pointer: the lambdas in the table cannot capture and get their
        // dictionary as the argument.
        void (*act)(ImageDictionary&);
        std::vector<int64_t> left;
    };
    const Case cases[] = {
        {"EraseAfter exclusive keeps t",
         [](ImageDictionary& d) {
             std::lock_guard<ImageDictionary> g(d);
             d.EraseAfter(At(10), false);
         },
         {9, 10}},
        {"EraseAfter inclusive removes t",
         [](ImageDictionary& d) {
             std::lock_guard<ImageDictionary> g(d);
             d.EraseAfter(At(10), true);
         },
         {9}},
        {"EraseAfter between keys", [](ImageDictionary& d) {
             std::lock_guard<ImageDictionary> g(d);
             // Tick 10500 lies between frames 10 and 11, so the bound need not be a key and frame
             // 11 alone goes.
             d.EraseAfter(MediaTime{10500, 1000, 25000}, false);
         },
         {9, 10}},
        {"EraseBefore keeps t", [](ImageDictionary& d) { d.EraseBefore(At(10)); }, {10, 11}},
        {"EraseBefore past every key", [](ImageDictionary& d) { d.EraseBefore(At(50)); }, {}},
        {"EraseTime of a present key",
         [](ImageDictionary& d) {
             std::lock_guard<ImageDictionary> g(d);
             EXPECT_TRUE(d.EraseTime(At(10)));
         },
         {9, 11}},
        {"EraseTime of an absent key",
         [](ImageDictionary& d) {
             std::lock_guard<ImageDictionary> g(d);
             EXPECT_FALSE(d.EraseTime(At(12)));
         },
         {9, 10, 11}},
        {"Erase of one entry answers the next",
         [](ImageDictionary& d) {
             std::lock_guard<ImageDictionary> g(d);
             // The first entry is frame 9, so the returned iterator must stand on frame 10, tick
             // 10000.
             auto next = d.Erase(d.begin());
             ASSERT_NE(next, d.end());
             EXPECT_EQ(next->first.Ticks, 10000);
         },
         {10, 11}},
        {"Clear", [](ImageDictionary& d) { d.Clear(); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageDictionary d;
        // Inserted out of order, so the ascending lists expected in the table also show that the
        // keys are kept sorted.
        for (int64_t f : {11, 9, 10}) d.Set(At(f), Filled(static_cast<int>(f)));
        c.act(d);
        EXPECT_EQ(Frames(d), c.left);
    }
}

TEST(MediaTimeDictionaryTest, KeysAndValues) {
    ImageDictionary d;
    // Filled beforehand to show that a failed lookup leaves the caller's matrix as it was.
    cv::Mat untouched = Filled(7);
    {
        std::lock_guard<ImageDictionary> g(d);
        EXPECT_FALSE(d.TryGet(At(0), untouched));
    }
    EXPECT_EQ(untouched.at<uint8_t>(0, 0), 7);
    EXPECT_FALSE(d.Contains(At(0)));

    // The same instant in two time bases is one key; a second Set replaces the value.
    d.Set(MediaTime{2000, 1000, 25000}, Filled(1));
    // 4000 / 50000 and 2000 / 25000 are both 0.08 s, so this Set meets the entry made above.
    d.Set(MediaTime{4000, 1000, 50000}, Filled(2));
    EXPECT_EQ(d.Size(), 1u);
    EXPECT_TRUE(d.Contains(MediaTime{2000, 1000, 25000}));
    EXPECT_EQ(ValueAt(d, MediaTime{4000, 1000, 50000}), 2);

    // Set shares the pixels; a matrix taken out survives a clear.
    cv::Mat shared = Filled(5);
    d.Set(At(3), shared);
    cv::Mat out;
    {
        std::lock_guard<ImageDictionary> g(d);
        ASSERT_TRUE(d.TryGet(At(3), out));
    }
    EXPECT_EQ(out.data, shared.data);
    // With this release and the Clear below, out holds the last reference to the pixels.
    shared.release();
    d.Clear();
    EXPECT_EQ(d.Size(), 0u);
    EXPECT_EQ(out.at<uint8_t>(1, 2), 5);
}

TEST(MediaTimeDictionaryTest, PointDictionaryCopiesLists) {
    PointDictionary d;
    PointList points{{1.f, 2.f}, {3.f, 4.f}};
    d.Set(At(1), points);
    points[0].x = 99.f;  // the stored list is a copy
    // Starts with one point, so a failed lookup that emptied the list would show in its size.
    PointList out{{0.f, 0.f}};
    {
        std::lock_guard<PointDictionary> g(d);
        EXPECT_FALSE(d.TryGet(At(2), out));
        EXPECT_EQ(out.size(), 1u);
        ASSERT_TRUE(d.TryGet(At(1), out));
    }
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].x, 1.f);
    // 2000 ticks at 50000 per second is 0.04 s, the same instant as At(1).
    EXPECT_TRUE(d.Contains(MediaTime{2000, 1000, 50000}));

    // GetOrCreate inserts an empty list once and hands out the stored one.
    {
        std::lock_guard<PointDictionary> g(d);
        // The reference points into the dictionary, so it is used under the lock that was held
        // when it was obtained.
        PointList& made = d.GetOrCreate(At(5));
        EXPECT_TRUE(made.empty());
        made.push_back({8.f, 9.f});
        EXPECT_EQ(d.GetOrCreate(At(5)).size(), 1u);
        EXPECT_EQ(d.GetOrCreate(At(1)).size(), 2u);
    }
    // Frames 1 and 5: the failed lookup of frame 2 added no entry.
    EXPECT_EQ(d.Size(), 2u);
    d.EraseBefore(At(5));
    EXPECT_FALSE(d.Contains(At(1)));
    EXPECT_TRUE(d.Contains(At(5)));
}

// Pool-like threads set and look up while another thread trims; run under ThreadSanitizer.
TEST(MediaTimeDictionaryTest, ConcurrentSetLookUpAndTrim) {
    constexpr int kThreads = 4;
    constexpr int kFrames = 400;
    // The images live until the threads are joined: OpenCV's reference counts are not
    // instrumented, so a last release on a trimming thread would look like a race to TSan.
    std::vector<cv::Mat> pictures;
    // The mask keeps the value within 8 bits: picture 300 is filled with 44.
    for (int f = 0; f < kFrames; ++f) pictures.push_back(Filled(f & 0xFF));
    ImageDictionary images;
    PointDictionary points;
    std::atomic<bool> done{false};
    std::atomic<int> hits{0};
    std::atomic<int> progress{0};  // frames done by worker 0
    std::vector<std::thread> workers;
    for (int w = 0; w < kThreads; ++w) {
        workers.emplace_back([&, w] {
            for (int f = 0; f < kFrames; ++f) {
                // Interleaved keys give each worker frames of its own: worker 3 at step 10 sets
                // frame 43, and no other worker sets it.
                const MediaTime t = At(f * kThreads + w);
                images.Set(t, pictures[static_cast<size_t>(f)]);
                points.Set(t, PointList(3, cv::Point2f(static_cast<float>(f), 0.f)));
                cv::Mat out;
                {
                    std::lock_guard<ImageDictionary> g(images);
                    // The trimmer may remove the entry between Set and this lookup, so a miss is
                    // allowed and hits are merely counted.
                    if (images.TryGet(t, out)) hits.fetch_add(1, std::memory_order_relaxed);
                }
                if (!out.empty()) {
                    EXPECT_EQ(out.at<uint8_t>(0, 0), f & 0xFF);
                }
                PointList list;
                {
                    std::lock_guard<PointDictionary> g(points);
                    points.TryGet(t, list);
                    // Creates the list again if it was trimmed since Set, so the append has a
                    // target either way.
                    points.GetOrCreate(t).push_back({1.f, 1.f});
                }
                images.Contains(At(f));
                if (w == 0) progress.store(f, std::memory_order_relaxed);
            }
        });
    }
    std::thread trimmer([&] {
        while (!done.load()) {
            // Trims behind the workers, as the operating thread trims behind the frames in use.
            const int64_t edge = std::max(0, progress.load(std::memory_order_relaxed) - 4) * int64_t{kThreads};
            images.EraseBefore(At(edge));
            points.EraseBefore(At(edge));
            {
                std::lock_guard<ImageDictionary> g(images);
                // Frame 1592 and later are the keys of the last two steps, 398 and 399, of the
                // four workers.
                images.EraseAfter(At(kFrames * kThreads - 8), true);
            }
            std::this_thread::yield();
        }
    });
    for (std::thread& t : workers) t.join();
    // Set after the workers are joined, so trimming goes on for as long as they run; the trimmer's
    // loop ends on this flag alone.
    done.store(true);
    trimmer.join();
    EXPECT_GT(hits.load(), 0);
    // How much was trimmed depends on timing, so the 1600 distinct keys serve as an upper bound.
    EXPECT_LE(images.Size(), static_cast<size_t>(kFrames * kThreads));
}

}  // namespace
