/*
 * Checks the tables that tell, for each output pixel, which source position to sample, and the
 * remap and point functions that must agree with them. Two lens profiles become a LensTransform, a
 * test may then change its matrix, scale or shift, and a builder turns it into a CV_32FC2 map.
 * Maps with step 1 x 1 are the reference: closed forms and OpenCV's own camera functions confirm
 * them, and coarse maps and converted points are measured against them. The library and the
 * level-1 thread pool must be ready before the first map is built.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "TessaryTest.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/Exception.h"
#include "vision/RectifyMaps.h"

using namespace Orvane::Quillane;
using namespace TessaryTesting;
using Orvane::Tessary::IException;

namespace {

// Maps are built on the level-1 pool, as the renderer does.
class RectifyMapsTest : public TessaryTest {
protected:
    // Runs once before the first test of the suite. The order matters: the library is initialised
    // first, then the pool is set up, and only then is the pool expected to exist.
    static void SetUpTestSuite() {
        ASSERT_GE(Orvane::Tessary::Library_Initialize(), 0);
        ASSERT_EQ(ValidateThreadPoolBoxLevel1(), 0);
        ASSERT_NE(GetThreadPoolLevel1(), nullptr);
    }
};

LensProfile MakeProfile(int32_t type, std::initializer_list<double> coef, double f, double cx, double cy) {
    // The braces zero the whole profile, so coefficients missing from the list are 0 and an empty
    // list means a lens without distortion.
    LensProfile p{};
    // The frame size follows from the centre, which puts the principal point in the middle. Tests
    // that need it elsewhere overwrite width and height afterwards.
    p.width = 2.0 * cx;
    p.height = 2.0 * cy;
    p.cx = cx;
    p.cy = cy;
    p.fx = f;
    p.fy = f;
    // Coefficients are stored in list order from index 0, so the list must not be longer than the
    // coef array.
    int i = 0;
    for (double c : coef) p.coef[i++] = c;
    p.LensType = type;
    return p;
}

// source is the lens of the picture that is read and output the lens of the picture that is made;
// swapping them asks for the opposite mapping.
LensTransform MakeTransform(const LensProfile& source, const LensProfile& output) {
    LensTransform t;
    InitLensTransform(&t, source, output);
    return t;
}

template <class Fn>
void ExpectThrows(Fn&& fn, int32_t code, const char* text, const std::string& what) {
    // The library throws a pointer to a reference-counted exception. Code and message are read
    // before Release, because the message belongs to the object. Exceptions of another kind are
    // not caught here and fail the test through the framework.
    try {
        fn();
        ADD_FAILURE() << what << ": nothing thrown";
    } catch (IException* e) {
        EXPECT_EQ(e->GetHResult(), code) << what;
        EXPECT_STREQ(e->GetMessage(), text) << what;
        e->Release();
    }
}

// Starts from an empty matrix, so the builder allocates it. A step of {1, 1} computes each pixel
// directly; larger steps interpolate between grid points.
cv::Mat Build(const LensTransform& t, cv::Size size, cv::Size step) {
    cv::Mat map;
    BuildFisheyeRectifyMap(&map, size, t, step);
    return map;
}

// Runs fn with OpenCV's own loops on the calling thread (OpenCV does not split loops nested in
// one of its parallel loops), out of sight of its thread library, which ThreadSanitizer
// cannot see into.
template <class Fn>
void OnOneThread(Fn&& fn) {
    cv::parallel_for_(cv::Range(0, 1), [&](const cv::Range&) { fn(); });
}

// NaN fails each comparison it takes part in, so an entry the builder forgot cannot pass as a
// small error.
cv::Mat NanMap(cv::Size size) {
    return cv::Mat(size, CV_32FC2, cv::Scalar::all(std::numeric_limits<double>::quiet_NaN()));
}

TEST_F(RectifyMapsTest, IdentityTransformMapsEveryPixelToItself) {
    // The sizes put the last column and row on the grid and off it: with step 16, 33 ends on grid
    // column 32 and 16 ends on column 15. The smallest ones are narrower than a single step.
    const cv::Size sizes[] = {{1920, 1080}, {101, 97}, {33, 17}, {16, 16}, {17, 17}, {1, 1}, {1, 7}, {5, 1}};
    const cv::Size steps[] = {{16, 16}, {8, 8}, {1, 1}, {16, 8}, {3, 5}};
    // Source and output are the same lens, so the two conversions cancel. The second profile
    // repeats this for the polynomial type with all coefficients at 0.
    const LensProfile profiles[] = {DefaultLensProfile, MakeProfile(kLensTypePolynomial, {}, 700.0, 640.0, 360.0)};
    for (const LensProfile& profile : profiles) {
        const LensTransform t = MakeTransform(profile, profile);
        for (const cv::Size& size : sizes) {
            for (const cv::Size& step : steps) {
                cv::Mat map = NanMap(size);  // every entry must be written
                const uchar* buffer = map.data;
                BuildFisheyeRectifyMap(&map, size, t, step);
                ASSERT_EQ(map.data, buffer) << "a map of the right shape is reused";
                int bad = 0;
                for (int y = 0; y < size.height; ++y) {
                    for (int x = 0; x < size.width; ++x) {
                        const cv::Vec2f v = map.at<cv::Vec2f>(y, x);
                        // Written as not (error <= limit) so that NaN counts as bad. bad is raised
                        // only for a mismatch and caps the messages at three, while the total goes
                        // on counting.
                        if (!(std::fabs(v[0] - x) <= 1e-3f && std::fabs(v[1] - y) <= 1e-3f) && bad++ < 3) {
                            ADD_FAILURE() << size << " step " << step << " at (" << x << ", " << y << "): " << v;
                        }
                    }
                }
                EXPECT_EQ(bad, 0) << size << " step " << step;
            }
        }
    }
}

// The exact grid (multiples of the step plus the last column and row) carries the exact
// mapping; every other entry is the bilinear interpolation of its cell's corners.
TEST_F(RectifyMapsTest, CoarseMapIsExactOnTheGridAndBilinearInBetween) {
    // The two sides differ in centre, focal length and coefficients, so the mapping is curved and
    // interpolation leaves a measurable error.
    const LensTransform radial = MakeTransform(MakeProfile(kLensTypeRadial, {-0.25, 0.05}, 1100.0, 965.0, 530.0),
                                               MakeProfile(kLensTypeRadial, {-0.1}, 1000.0, 960.0, 540.0));
    const LensTransform fisheye = MakeTransform(MakeProfile(kLensTypeFisheye, {0.8, 1.0}, 900.0, 960.0, 540.0),
                                                MakeProfile(kLensTypeRadial, {}, 900.0, 960.0, 540.0));
    struct Case {
        const char* what;
        const LensTransform* t;
        cv::Size size;
        cv::Size step;
    };
    // The uneven case has grid columns 0, 16, 32, 36 and grid rows 0, 6, 12, 18, 19, so its last
    // cells are shorter than the step in both directions.
    const Case cases[] = {
        {"radial 1080p step 16", &radial, {1920, 1080}, {16, 16}},
        {"radial 1080p step 8", &radial, {1920, 1080}, {8, 8}},
        {"fisheye 97 rows step 8", &fisheye, {101, 97}, {8, 8}},
        {"fisheye uneven step", &fisheye, {37, 20}, {16, 6}},
    };
    for (const Case& c : cases) {
        const cv::Mat exact = Build(*c.t, c.size, {1, 1});
        const cv::Mat map = Build(*c.t, c.size, c.step);
        const int w = c.size.width;
        const int h = c.size.height;
        // Integer division finds the left or top grid line of a cell, and the other end is cut at
        // the last pixel. For width 37 and step 16, x = 34 lies between 32 and 36 and gets weight
        // 0.5, where an uncut cell would give 2 / 16.
        auto cellStart = [](int v, int step) { return v / step * step; };
        auto cellEnd = [](int start, int step, int last) { return std::min(start + step, last); };
        int bad = 0;
        for (int y = 0; y < h; ++y) {
            const bool exactRow = y % c.step.height == 0 || y == h - 1;
            // On an exact row both ends are the row itself, so its weight becomes 0 and only the
            // columns are interpolated. Columns are treated the same way below.
            const int y0 = exactRow ? y : cellStart(y, c.step.height);
            const int y1 = exactRow ? y : cellEnd(y0, c.step.height, h - 1);
            for (int x = 0; x < w; ++x) {
                const bool exactCol = x % c.step.width == 0 || x == w - 1;
                const int x0 = exactCol ? x : cellStart(x, c.step.width);
                const int x1 = exactCol ? x : cellEnd(x0, c.step.width, w - 1);
                const cv::Vec2f got = map.at<cv::Vec2f>(y, x);
                cv::Vec2f want;
                // On grid points the tolerance stays 0: a coarse map must hold the very floats of
                // the exact map there.
                float tolerance = 0.0f;
                if (exactRow && exactCol) {
                    want = exact.at<cv::Vec2f>(y, x);
                } else {
                    // The test for y1 > y0 prevents a division by zero on exact rows, where both
                    // ends coincide.
                    const float v = y1 > y0 ? static_cast<float>(y - y0) / static_cast<float>(y1 - y0) : 0.0f;
                    const float u = x1 > x0 ? static_cast<float>(x - x0) / static_cast<float>(x1 - x0) : 0.0f;
                    // Blends down the two cell edges first and across second. Another order
                    // differs by rounding alone, which the tolerance below allows for.
                    const cv::Vec2f left = exact.at<cv::Vec2f>(y0, x0) * (1 - v) + exact.at<cv::Vec2f>(y1, x0) * v;
                    const cv::Vec2f right = exact.at<cv::Vec2f>(y0, x1) * (1 - v) + exact.at<cv::Vec2f>(y1, x1) * v;
                    want = left * (1 - u) + right * u;
                    tolerance = 2e-3f;
                }
                if (!(std::fabs(got[0] - want[0]) <= tolerance && std::fabs(got[1] - want[1]) <= tolerance) &&
                    bad++ < 3) {
                    ADD_FAILURE() << c.what << " at (" << x << ", " << y << "): " << got << " want " << want;
                }
            }
        }
        EXPECT_EQ(bad, 0) << c.what;
    }
    // The interpolation is visible: between grid points the coarse map leaves the exact one.
    const cv::Mat exact = Build(radial, {1920, 1080}, {1, 1});
    const cv::Mat coarse = Build(radial, {1920, 1080}, {16, 16});
    // Row 1076, column 1912 lies inside the last cell, between rows 1072 and 1079 and columns 1904
    // and 1919, near a corner where the distortion bends strongly. Without this check the test
    // would also pass if the step were ignored.
    EXPECT_GT(cv::norm(exact.at<cv::Vec2f>(1076, 1912) - coarse.at<cv::Vec2f>(1076, 1912)), 1e-3);
}

// Closed forms of the lens equations in double precision.
cv::Point2d FisheyeForward(cv::Point2d p, double s, double c) {
    // The radius r becomes c / s * sin(atan(s * r)). With s 0.8 and c 1, r = 1.25 gives atan(1),
    // 45 degrees, and a radius of 1.25 * 0.7071 = 0.884.
    const double r = std::hypot(p.x, p.y);
    // The centre has no direction, and scaling it by rd / r would divide 0 by 0.
    if (r == 0.0) return p;
    const double rd = c / s * std::sin(std::atan(s * r));
    return p * (rd / r);
}

// Nothing when the point lies in the ring where the validity test is decided by rounding.
std::optional<cv::Point2d> FisheyeInverse(cv::Point2d p, double s, double c) {
    const double rd = std::hypot(p.x, p.y);
    // Past this radius the cosine of the angle falls below 1 / (9.99 * c), where the tangent
    // further down grows without bound. For s 0.8 and c 1 the edge is 1.25 * 0.995 = 1.244.
    const double edge = c / s * std::sqrt(1.0 - 1.0 / (9.99 * c * 9.99 * c));  // factor 9.99
    if (std::fabs(rd - edge) < 2e-3) return std::nullopt;
    if (rd > edge) return cv::Point2d(kRectifyMapInvalid, kRectifyMapInvalid);
    if (rd == 0.0) return p;
    // Undoes the forward formula: 0.884 with s 0.8 and c 1 gives sin = 0.7071, tan = 1 and again r
    // = 1.25.
    const double r = std::tan(std::asin(s * rd / c)) / s;
    return p * (r / rd);
}

// Each lens pairing against an independent description of its geometry, at every pixel.
TEST_F(RectifyMapsTest, LensPairingsFollowTheirGeometry) {
    const double f = 250.0;   // polynomial lenses
    // With 120 the frame corner lies at (1.33, 1.0) in normalised units, a radius of 1.67 and well
    // past the edge of 1.244. With 250 it would be at 0.8 and no pixel would be invalid.
    const double ff = 120.0;  // fisheye lenses: the frame corners lie beyond the valid radius
    const double cx = 160.0;
    const double cy = 120.0;
    const cv::Size size(320, 240);
    const cv::Matx33d k(f, 0, cx, 0, f, cy, 0, 0, 1);
    const LensProfile none = MakeProfile(kLensTypeRadial, {}, f, cx, cy);
    // The coefficient at index 3 is 0 because the five-term OpenCV model used as reference has no
    // place for it.
    const LensProfile full = MakeProfile(kLensTypePolynomial, {-0.2, 0.05, -0.01, 0.0, 2e-3, -1e-3}, f, cx, cy);
    const LensProfile radial = MakeProfile(kLensTypeRadial, {0.12, -0.03, 0.004}, f, cx, cy);
    const LensProfile radial2 = MakeProfile(kLensTypeRadial, {-0.15, 0.02}, f, cx, cy);
    const LensProfile noneF = MakeProfile(kLensTypeRadial, {}, ff, cx, cy);
    const LensProfile fisheye = MakeProfile(kLensTypeFisheye, {0.8, 1.0}, ff, cx, cy);
    const LensProfile fisheyeScaled = MakeProfile(kLensTypeFisheye, {0.5, 0.9}, ff, cx, cy);
    auto dist = [](const LensProfile& p) {
        // OpenCV expects two radial terms, the two tangential ones and then the third radial one,
        // while coef keeps its radial terms together and has the tangential pair at 4 and 5.
        return cv::Mat(cv::Matx<double, 1, 5>(p.coef[0], p.coef[1], p.coef[4], p.coef[5], p.coef[2]));
    };
    // Pixel of a normalised point of a camera of focal length fl, and back.
    auto pixel = [&](cv::Point2d n, double fl) { return cv::Point2d(n.x * fl + cx, n.y * fl + cy); };
    auto normalised = [&](double x, double y, double fl) { return cv::Point2d((x - cx) / fl, (y - cy) / fl); };
    // The point is placed at depth 1 with no rotation or translation, so projectPoints applies
    // nothing but the lens and the camera matrix. The result is a source pixel.
    auto project = [&](const LensProfile& lens, cv::Point2d n) {
        std::vector<cv::Point3d> object{cv::Point3d(n.x, n.y, 1.0)};
        std::vector<cv::Point2d> image;
        cv::projectPoints(object, cv::Vec3d(), cv::Vec3d(), k, dist(lens), image);
        return image[0];
    };
    auto undistort = [&](const LensProfile& lens, double x, double y) {
        std::vector<cv::Point2d> in{cv::Point2d(x, y)};
        std::vector<cv::Point2d> out;
        // COUNT alone means five rounds regardless of the remaining error, so this inverse is
        // approximate. The cases that use it have a tolerance of 1e-2 in place of 2e-3. The result
        // is normalised, since no new camera matrix is given.
        cv::undistortPoints(in, out, k, dist(lens), cv::noArray(), cv::noArray(),
                            cv::TermCriteria(cv::TermCriteria::COUNT, 5, 0.0));
        return out[0];
    };
    // Undoes the output lens first and then lets the case finish the source side. sourceOf is a
    // plain function pointer, so the lambdas passed to it cannot capture and write the centre as
    // 160 and 120.
    auto fisheyeOutput = [&](double x, double y, cv::Point2d (*sourceOf)(cv::Point2d, double, double, double))
        -> std::optional<cv::Point2d> {
        const auto n = FisheyeInverse(normalised(x, y, ff), 0.8, 1.0);
        // Both early results are handed on as they are: an empty value tells the caller to skip
        // the pixel, and the invalid mark tells it to expect that mark in the map.
        if (!n || n->x == kRectifyMapInvalid) return n;
        return sourceOf(*n, x, y, ff);
    };

    LensTransform homography = MakeTransform(none, none);
    // The translation acts on normalised coordinates, so 0.1 moves the source position by 0.1 *
    // 250 = 25 pixels.
    homography.matrix[2] = 0.1f;
    homography.matrix[5] = -0.05f;
    homography.output.invScaleX = 0.5f;
    homography.output.invScaleY = 0.5f;
    homography.shift[0] = 10.0f;
    homography.shift[1] = -4.0f;
    LensTransform fisheyeShifted = MakeTransform(fisheye, fisheye);
    fisheyeShifted.shift[0] = 50.0f;  // fisheye mappings leave the shift out

    struct Case {
        const char* what;
        LensTransform t;
        // Returns the source position for an output pixel, or nothing where rounding decides the
        // outcome and the pixel should not be judged.
        std::function<std::optional<cv::Point2d>(double, double)> expected;
        double tolerance;
        // Set for the cases where the output lens is a fisheye, whose valid radius ends inside the
        // frame.
        bool someInvalid;
    };
    const Case cases[] = {
        {"source forward, tangential", MakeTransform(full, none),
         [&](double x, double y) { return project(full, normalised(x, y, f)); }, 2e-3, false},
        {"source forward, radial", MakeTransform(radial, none),
         [&](double x, double y) { return project(radial, normalised(x, y, f)); }, 2e-3, false},
        {"output inverse, tangential", MakeTransform(none, full),
         [&](double x, double y) { return pixel(undistort(full, x, y), f); }, 1e-2, false},
        {"output inverse, radial", MakeTransform(none, radial),
         [&](double x, double y) { return pixel(undistort(radial, x, y), f); }, 1e-2, false},
        {"tangential output, radial source", MakeTransform(radial, full),
         [&](double x, double y) { return project(radial, undistort(full, x, y)); }, 1e-2, false},
        {"radial output, tangential source", MakeTransform(full, radial),
         [&](double x, double y) { return project(full, undistort(radial, x, y)); }, 1e-2, false},
        {"both radial", MakeTransform(radial2, radial),
         [&](double x, double y) { return project(radial2, undistort(radial, x, y)); }, 1e-2, false},
        {"homography only", homography,
         [&](double x, double y) {
             // The shift moves the centre to (170, 116) before the scale of 0.5 is applied. That
             // pixel is therefore normalised to 0, picks up the translation and ends at (160 + 25,
             // 120 - 12.5) = (185, 107.5).
             return pixel(cv::Point2d((x - (cx + 10.0)) * 0.5 / f + 0.1, (y - (cy - 4.0)) * 0.5 / f - 0.05), f);
         },
         2e-3, false},
        {"fisheye source only", MakeTransform(fisheye, noneF),
         [&](double x, double y) { return pixel(FisheyeForward(normalised(x, y, ff), 0.8, 1.0), ff); }, 2e-3, false},
        // A type-0 lens paired with a fisheye counts as distortion-free.
        {"fisheye source only, scale 0.9",
         MakeTransform(fisheyeScaled, MakeProfile(kLensTypePolynomial, {-0.3}, ff, cx, cy)),
         [&](double x, double y) { return pixel(FisheyeForward(normalised(x, y, ff), 0.5, 0.9), ff); }, 2e-3, false},
        {"fisheye output only", MakeTransform(noneF, fisheye),
         [&](double x, double y) {
             return fisheyeOutput(x, y, [](cv::Point2d n, double, double, double fl) {
                 return cv::Point2d(n.x * fl + 160.0, n.y * fl + 120.0);
             });
         },
         2e-3, true},
        {"fisheye both sides", fisheyeShifted,
         [&](double x, double y) {
             // With the same fisheye on both sides the inverse and the forward formula cancel, so
             // a valid pixel maps to itself. The shift of 50 set on this transform would show at
             // once if it were applied.
             return fisheyeOutput(x, y, [](cv::Point2d, double px, double py, double) { return cv::Point2d(px, py); });
         },
         2e-3, true},
    };
    for (const Case& c : cases) {
        const cv::Mat map = Build(c.t, size, {1, 1});
        int bad = 0;
        int invalid = 0;
        for (int y = 0; y < size.height; ++y) {
            for (int x = 0; x < size.width; ++x) {
                const auto want = c.expected(x, y);
                if (!want) continue;
                const cv::Vec2f got = map.at<cv::Vec2f>(y, x);
                if (want->x == kRectifyMapInvalid) {
                    ++invalid;
                    // Both coordinates must hold the invalid mark exactly; a remap could otherwise
                    // read half of it as a real position.
                    if ((got[0] != kRectifyMapInvalid || got[1] != kRectifyMapInvalid) && bad++ < 3) {
                        ADD_FAILURE() << c.what << " at (" << x << ", " << y << "): " << got << " want invalid";
                    }
                    continue;
                }
                // Single precision: the error grows with the distance from the centre.
                const double tolerance = c.tolerance + 1e-5 * std::hypot(want->x - cx, want->y - cy);
                if (!(std::fabs(got[0] - want->x) <= tolerance && std::fabs(got[1] - want->y) <= tolerance) &&
                    bad++ < 3) {
                    ADD_FAILURE() << c.what << " at (" << x << ", " << y << "): " << got << " want " << *want;
                }
            }
        }
        EXPECT_EQ(bad, 0) << c.what;
        if (c.someInvalid) {
            // Makes sure the invalid branch was really taken. The valid circle has a radius of
            // about 1.244 * 120 = 149 pixels and the corners are 200 away, so thousands of pixels
            // lie outside it.
            EXPECT_GT(invalid, 1000) << c.what << ": the corners lie beyond the valid radius";
        }
    }
}

TEST_F(RectifyMapsTest, ArgumentAndLensTypeFailures) {
    const LensProfile fisheye = MakeProfile(kLensTypeFisheye, {0.8, 1.0}, 500.0, 320.0, 240.0);
    const LensTransform ok = MakeTransform(DefaultLensProfile, DefaultLensProfile);
    cv::Mat map;
    // Each refusal keeps the other arguments valid and is recognised by the name of the argument
    // as well as by the code.
    ExpectThrows([&] { BuildFisheyeRectifyMap(nullptr, {64, 48}, ok, {16, 16}); }, Orvane::Tessary::E_POINTER,
                 "pOutMat", "null map");
    ExpectThrows([&] { BuildFisheyeRectifyMap(&map, {64, 48}, ok, {0, 16}); }, Orvane::Tessary::E_INVALIDARG, "step",
                 "step 0");
    ExpectThrows([&] { BuildFisheyeRectifyMap(&map, {64, 48}, ok, {8, -1}); }, Orvane::Tessary::E_INVALIDARG, "step",
                 "negative step");
    ExpectThrows([&] { BuildFisheyeRectifyMap(&map, {-4, 48}, ok, {8, 8}); }, Orvane::Tessary::E_INVALIDARG, "size",
                 "negative size");

    // A radial lens cannot be paired with a fisheye; neither can an unknown type.
    const LensProfile radial = MakeProfile(kLensTypeRadial, {-0.3}, 500.0, 320.0, 240.0);
    LensProfile unknown = radial;
    unknown.LensType = 3;
    // MakeTransform runs outside ExpectThrows, so combining any two types is accepted at that
    // point. The refusal comes when a map is built, because that is where a mapping has to be
    // chosen.
    const struct {
        const char* what;
        LensTransform t;
    } pairings[] = {
        {"fisheye source, radial output", MakeTransform(fisheye, radial)},
        {"radial source, fisheye output", MakeTransform(radial, fisheye)},
        {"unknown source", MakeTransform(unknown, DefaultLensProfile)},
        {"unknown output", MakeTransform(DefaultLensProfile, unknown)},
    };
    for (const auto& p : pairings) {
        ExpectThrows([&] { BuildFisheyeRectifyMap(&map, {64, 48}, p.t, {8, 8}); },
                     Orvane::Tessary::E_NOT_SUPPORTED_BY_INSTANCE, "LensType", p.what);
    }

    // An empty size gives an empty map.
    map = cv::Mat(3, 3, CV_8UC1);
    // One dimension of 0 is enough for an empty map, and the old 3 x 3 contents must not remain.
    // This differs from a negative size, which is refused.
    BuildFisheyeRectifyMap(&map, {0, 48}, ok, {8, 8});
    EXPECT_TRUE(map.empty());
}

// The pairings of the map builder, each with a matrix, a zoom and a shift, at a size of
// 300 x 200 about the centre.
std::vector<std::pair<const char*, LensTransform>> BandTransforms() {
    // The fisheye lenses get the shorter focal length of 110. The frame corner then lies at (1.36,
    // 0.91), radius 1.64, so maps with a fisheye output contain invalid entries as well.
    const double f = 260.0, ff = 110.0, cx = 150.0, cy = 100.0;
    const LensProfile none = MakeProfile(kLensTypeRadial, {}, f, cx, cy);
    const LensProfile full = MakeProfile(kLensTypePolynomial, {-0.2, 0.05, -0.01, 0.0, 2e-3, -1e-3}, f, cx, cy);
    const LensProfile radial = MakeProfile(kLensTypeRadial, {0.12, -0.03, 0.004}, f, cx, cy);
    const LensProfile noneF = MakeProfile(kLensTypeRadial, {}, ff, cx, cy);
    const LensProfile fisheye = MakeProfile(kLensTypeFisheye, {0.8, 1.0}, ff, cx, cy);
    std::vector<std::pair<const char*, LensTransform>> cases = {
        {"none", MakeTransform(none, none)},
        {"radial source", MakeTransform(radial, none)},
        {"full source", MakeTransform(full, none)},
        {"radial output", MakeTransform(none, radial)},
        {"full output", MakeTransform(none, full)},
        {"radial both", MakeTransform(radial, radial)},
        {"full both", MakeTransform(full, radial)},
        {"fisheye source", MakeTransform(fisheye, noneF)},
        {"fisheye output", MakeTransform(noneF, fisheye)},
        {"fisheye both", MakeTransform(fisheye, fisheye)},
    };
    for (auto& c : cases) {
        LensTransform& t = c.second;
        const float c0 = std::cos(0.03f), s0 = std::sin(0.03f);
        // A rotation by 0.03 radians with a small translation. The two non-zero terms in the
        // bottom row make the divisor differ from pixel to pixel, so a builder that dropped the
        // perspective division would be noticed.
        const float m[9] = {c0, -s0, 0.02f, s0, c0, -0.01f, 0.0003f, -0.0002f, 1.0f};
        std::copy(m, m + 9, t.matrix);
        const float zoom[2] = {1.13f, 1.13f};
        const double frame[2] = {2.0 * cx, 2.0 * cy};
        ScaleLensModel(&t, zoom, frame);
        // Shift and offset are added after the zoom, on top of whatever ScaleLensModel left in
        // them, so all parts of the transform are in play at once.
        t.shift[0] += 3.5f;
        t.offset[1] += 0.01f;
    }
    return cases;
}

// Compares bytes, so invalid marks and the signs of zeros must agree too. It goes row by row
// because a view's rows are not contiguous, and takes cols * elemSize so that the gap between rows
// is left out.
bool SameBits(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    for (int y = 0; y < a.rows; ++y) {
        if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) return false;
    }
    return true;
}

// A row between grid rows is interpolated from grid rows that may lie outside the requested band.
// Row 9 with step 8 needs rows 8 and 16 even when the band is just 9 to 10, and the result must
// still have the bits of the whole map.
TEST_F(RectifyMapsTest, MapRowsBuiltOnTheirOwnEqualTheWholeMapsRows) {
    // Sizes whose last row and column are and are not on the grid, one-row and one-column maps.
    const cv::Size sizes[] = {{300, 200}, {97, 61}, {33, 17}, {17, 33}, {1, 1}, {1, 9}, {9, 1}, {64, 48}};
    const cv::Size steps[] = {{8, 8}, {16, 16}, {5, 3}, {1, 1}};
    for (const auto& [name, t] : BandTransforms()) {
        for (const cv::Size size : sizes) {
            for (const cv::Size step : steps) {
                SCOPED_TRACE(testing::Message() << name << " " << size << " step " << step);
                const cv::Mat whole = Build(t, size, step);
                // Bands of odd lengths from every start, and the whole height at once.
                for (int32_t length : {1, 3, 7, 16, size.height}) {
                    // Bands follow one another and the last is cut at the height: 17 rows in bands
                    // of 7 give 0 to 7, 7 to 14 and 14 to 17. The end row is exclusive.
                    for (int32_t r0 = 0; r0 < size.height; r0 += std::max(1, length)) {
                        const int32_t r1 = std::min(r0 + length, size.height);
                        cv::Mat rows;
                        BuildFisheyeRectifyMapRows(&rows, size, t, step, r0, r1);
                        ASSERT_TRUE(SameBits(rows, whole.rowRange(r0, r1))) << "rows " << r0 << ".." << r1;
                    }
                }
            }
        }
    }
    cv::Mat rows;
    const LensTransform ok = MakeTransform(DefaultLensProfile, DefaultLensProfile);
    // 48 is the largest end row for this height, so 49 is refused. The next call has its end
    // before its start.
    ExpectThrows([&] { BuildFisheyeRectifyMapRows(&rows, {64, 48}, ok, {8, 8}, 10, 49); },
                 Orvane::Tessary::E_INVALIDARG, "rows", "rows past the end");
    ExpectThrows([&] { BuildFisheyeRectifyMapRows(&rows, {64, 48}, ok, {8, 8}, 10, 9); },
                 Orvane::Tessary::E_INVALIDARG, "rows", "rows in the wrong order");
}

// The one-step function must give the same bits as building the whole map and passing it to
// cv::remap, over various lens pairings, interpolations, borders and element types.
TEST_F(RectifyMapsTest, RemapThroughTheMapEqualsTheWholeMapRemap) {
    const int interpolations[] = {cv::INTER_NEAREST, cv::INTER_LINEAR, cv::INTER_CUBIC, cv::INTER_LANCZOS4};
    const int borders[] = {cv::BORDER_CONSTANT, cv::BORDER_REFLECT, cv::BORDER_REPLICATE, cv::BORDER_TRANSPARENT};
    const int types[] = {CV_8UC4, CV_8UC1, CV_8UC3, CV_16UC4, CV_32FC3};
    // Wide enough for bands of fewer rows than the height, narrow enough for one band.
    const cv::Size sizes[] = {{300, 200}, {1100, 70}, {37, 23}};
    const auto transforms = BandTransforms();
    int n = 0;
    for (const auto& [name, t] : transforms) {
        for (int interpolation : interpolations) {
            // One running index picks from lists of length 4, 5, 3 and 2. The 10 transforms times
            // 4 interpolations give 40 runs that sample the combinations, where the full product
            // would be 4,800.
            const int border = borders[n % 4];
            const int type = types[n % 5];
            const cv::Size size = sizes[n % 3];
            const cv::Size step = n % 2 ? cv::Size(8, 8) : cv::Size(16, 16);
            ++n;
            SCOPED_TRACE(testing::Message() << name << " interpolation " << interpolation << " border " << border
                                            << " type " << type << " " << size);
            // The source has 7 rows more and 5 columns fewer than the target, so mixing up the two
            // sizes would change the result.
            cv::Mat source(size.height + 7, size.width - 5, type);
            cv::randu(source, cv::Scalar::all(0), cv::Scalar::all(CV_MAT_DEPTH(type) == CV_8U ? 256 : 60000));
            const cv::Scalar value(7, 150, 33, 201);
            // Both targets start at 77 because BORDER_TRANSPARENT leaves pixels without a source
            // untouched. With different starting contents those pixels could never match.
            cv::Mat expected(size, type, cv::Scalar::all(77));
            OnOneThread([&] {
                cv::remap(source, expected, Build(t, size, step), cv::noArray(), interpolation, border, value);
            });
            cv::Mat actual(size, type, cv::Scalar::all(77));
            RemapThroughRectifyMap(source, actual, t, step, interpolation, border, value);
            ASSERT_TRUE(SameBits(actual, expected));
        }
    }

    // In place: the source is read as it was.
    const LensTransform& t = transforms[1].second;
    cv::Mat picture(120, 160, CV_8UC4);
    cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::Mat expected;
    OnOneThread([&] { cv::remap(picture, expected, Build(t, picture.size(), {8, 8}), cv::noArray(), cv::INTER_CUBIC); });
    // Source and target are one matrix, and cubic interpolation reads neighbours around each
    // position, so pixels still to be read must not be replaced by finished ones.
    RemapThroughRectifyMap(picture, picture, t, {8, 8}, cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar());
    EXPECT_TRUE(SameBits(picture, expected));

    // Refusals come before anything is written.
    cv::Mat target(48, 64, CV_8UC3, cv::Scalar::all(77));
    cv::Mat other(48, 64, CV_8UC4, cv::Scalar::all(1));
    // The target's type is not adapted to the source; a difference is refused and the target left
    // as it was.
    ExpectThrows([&] { RemapThroughRectifyMap(other, target, t, {8, 8}, cv::INTER_LINEAR, 0, cv::Scalar()); },
                 Orvane::Tessary::E_INVALIDARG, "target", "another element type");
    ExpectThrows([&] { RemapThroughRectifyMap(target, target, t, {0, 8}, cv::INTER_LINEAR, 0, cv::Scalar()); },
                 Orvane::Tessary::E_INVALIDARG, "step", "step 0");
    const LensTransform unpaired = MakeTransform(MakeProfile(kLensTypeFisheye, {0.8, 1.0}, 500.0, 32.0, 24.0),
                                                 MakeProfile(kLensTypeRadial, {-0.3}, 500.0, 32.0, 24.0));
    ExpectThrows([&] { RemapThroughRectifyMap(target, target, unpaired, {8, 8}, cv::INTER_LINEAR, 0, cv::Scalar()); },
                 Orvane::Tessary::E_NOT_SUPPORTED_BY_INSTANCE, "LensType", "no mapping");
    // Covers the three refusals above in one go: with the channels laid side by side, no value may
    // differ from the 77 it started with.
    EXPECT_EQ(cv::countNonZero(target.reshape(1) != 77), 0);
    // An image-library failure of a band reaches the caller as it was raised.
    cv::Mat emptyTarget(48, 64, CV_8UC1, cv::Scalar::all(77));
    // The source is empty, and the expected type is OpenCV's own exception, not the library's
    // IException. Code around the bands must neither swallow nor translate it.
    EXPECT_THROW(RemapThroughRectifyMap(cv::Mat(0, 0, CV_8UC1), emptyTarget, t, {8, 8}, cv::INTER_LINEAR, 0,
                                        cv::Scalar()),
                 cv::Exception);
}

TEST_F(RectifyMapsTest, MapIntoAView) {
    const LensTransform t = MakeTransform(MakeProfile(kLensTypeRadial, {-0.2, 0.03}, 300.0, 100.0, 60.0),
                                          MakeProfile(kLensTypeRadial, {}, 300.0, 100.0, 60.0));
    // The reference is a matrix of its own, so its rows are contiguous while those of the view are
    // 230 entries apart.
    const cv::Mat expected = Build(t, {200, 120}, {8, 8});

    // A view into a larger matrix (rows not contiguous) is filled in place.
    cv::Mat big(140, 230, CV_32FC2, cv::Scalar(7, 7));
    cv::Mat view = big(cv::Rect(10, 5, 200, 120));
    const uchar* data = view.data;
    BuildFisheyeRectifyMap(&view, {200, 120}, t, {8, 8});
    // Size and type already fit, so the builder has to write through the view. A new allocation
    // would leave the larger matrix without the map.
    EXPECT_EQ(view.data, data);
    EXPECT_EQ(cv::norm(view, expected, cv::NORM_INF), 0.0);
    // Resets the view to the background value. After that the large matrix can differ from a
    // uniform 7 only where the builder wrote outside the view.
    view.setTo(cv::Scalar(7, 7));
    EXPECT_EQ(cv::norm(big, cv::Mat(big.size(), CV_32FC2, cv::Scalar(7, 7)), cv::NORM_INF), 0.0)
        << "nothing outside the view was written";

    // A map of another shape or type is recreated.
    cv::Mat other(120, 200, CV_32FC1, cv::Scalar(0));
    // The size fits but the single channel does not, so the old buffer cannot be kept.
    BuildFisheyeRectifyMap(&other, {200, 120}, t, {8, 8});
    EXPECT_EQ(other.type(), CV_32FC2);
    EXPECT_EQ(cv::norm(other, expected, cv::NORM_INF), 0.0);
}

TEST_F(RectifyMapsTest, TwoProfileForm) {
    LensProfile lens = MakeProfile(kLensTypeRadial, {}, 800.0, 900.0, 500.0);
    // MakeProfile would have set 1800 x 1000 from the centre. The real frame is larger, which
    // moves the frame centre away from the principal point, as the zoom check below needs.
    lens.width = 1920.0;
    lens.height = 1080.0;
    const float unit[2] = {1.0f, 1.0f};
    cv::Mat map;
    ExpectThrows([&] { BuildFisheyeRectifyMap(nullptr, {64, 48}, lens, lens, cv::Mat::eye(3, 3, CV_64F), unit, {8, 8}); },
                 Orvane::Tessary::E_POINTER, "pOutMat", "null map");
    ExpectThrows([&] { BuildFisheyeRectifyMap(&map, {64, 48}, lens, lens, cv::Mat::eye(2, 3, CV_64F), unit, {8, 8}); },
                 Orvane::Tessary::E_INVALIDARG, "recti", "2 x 3 rectification");
    ExpectThrows([&] { BuildFisheyeRectifyMap(&map, {64, 48}, lens, lens, cv::Mat::eye(3, 3, CV_64F), unit, {0, 8}); },
                 Orvane::Tessary::E_INVALIDARG, "step", "step");

    // The map applies the inverse of the rectification.
    const cv::Mat shift = (cv::Mat_<double>(3, 3) << 1, 0, 0.1, 0, 1, -0.02, 0, 0, 1);
    // The rectification moves x by 0.1 and y by -0.02, which at a focal length of 800 is 80 and
    // -16 pixels. Its inverse is applied, so pixel (900, 500) reads from (820, 516).
    BuildFisheyeRectifyMap(&map, {1920, 1080}, lens, lens, shift, unit, {8, 8});
    for (const cv::Point p : {cv::Point(0, 0), cv::Point(900, 500), cv::Point(1919, 1079), cv::Point(1000, 7)}) {
        const cv::Vec2f v = map.at<cv::Vec2f>(p);
        EXPECT_NEAR(v[0], p.x - 80.0f, 2e-3) << p;
        EXPECT_NEAR(v[1], p.y + 16.0f, 2e-3) << p;
    }

    // A zoom about the frame centre (960, 540), away from the principal point (900, 500),
    // keeps that centre in place.
    const float zoom[2] = {2.0f, 2.0f};
    // The rectification is passed as CV_32F here and as CV_64F elsewhere, so both depths must be
    // accepted. A zoom of 2 halves distances from the centre: column 1060 is 100 to the right and
    // reads from 960 + 50 = 1010.
    BuildFisheyeRectifyMap(&map, {1920, 1080}, lens, lens, cv::Mat::eye(3, 3, CV_32F), zoom, {1, 1});
    EXPECT_NEAR(map.at<cv::Vec2f>(540, 960)[0], 960.0f, 1e-3);
    EXPECT_NEAR(map.at<cv::Vec2f>(540, 960)[1], 540.0f, 1e-3);
    EXPECT_NEAR(map.at<cv::Vec2f>(540, 1060)[0], 1010.0f, 1e-3);
    EXPECT_NEAR(map.at<cv::Vec2f>(640, 960)[1], 590.0f, 1e-3);

    // Different principal points: the offset becomes a rotation, the output principal
    // point looks at the source principal point.
    const LensProfile output = MakeProfile(kLensTypeRadial, {}, 800.0, 960.0, 540.0);
    BuildFisheyeRectifyMap(&map, {1920, 1080}, lens, output, cv::Mat::eye(3, 3, CV_64F), unit, {1, 1});
    LensTransform t;
    InitLensTransform(&t, lens, output);
    // Saved before UpdateLensRotation, which sets the offset to 0 once it has been moved into the
    // matrix. The angle further down can be computed only from these copies.
    const float offset[2] = {t.offset[0], t.offset[1]};
    UpdateLensRotation(&t);
    EXPECT_EQ(t.offset[0], 0.0f);
    // Doing the steps by hand must give the very same map, which pins down that this form of the
    // builder performs the rotation update itself.
    EXPECT_EQ(cv::norm(map, Build(t, {1920, 1080}, {1, 1}), cv::NORM_INF), 0.0);
    // Reads the offset's length as the chord between two unit directions: a chord of length d
    // spans the angle 2 * asin(d / 2).
    const float theta = 2.0f * std::asin(std::hypot(offset[0], offset[1]) / 2.0f);
    EXPECT_NEAR(map.at<cv::Vec2f>(500, 900)[0], 900.0f + 800.0f * std::tan(theta) * offset[0] /
                                                             std::hypot(offset[0], offset[1]), 1e-2);
}

TEST_F(RectifyMapsTest, PointsFollowTheMap) {
    const LensProfile radialS = MakeProfile(kLensTypeRadial, {-0.1, 0.02}, 300.0, 165.0, 118.0);
    const LensProfile radialD = MakeProfile(kLensTypeRadial, {0.05}, 280.0, 160.0, 120.0);
    const LensProfile fisheyeS = MakeProfile(kLensTypeFisheye, {0.7, 1.0}, 300.0, 160.0, 120.0);
    const LensProfile fisheyeD = MakeProfile(kLensTypeFisheye, {0.4, 1.0}, 260.0, 160.0, 120.0);
    const LensProfile flat = MakeProfile(kLensTypeRadial, {}, 300.0, 160.0, 120.0);
    // Close to a rotation by 0.1 radians, with a translation and a small perspective term. The way
    // back needs the matrix to be invertible, which it is.
    const float rotation[9] = {0.995f, -0.0998f, 0.02f, 0.0998f, 0.995f, -0.01f, 0.001f, 0.0f, 1.0f};
    const struct {
        const char* what;
        LensTransform t;
    } cases[] = {
        {"radial both", MakeTransform(radialS, radialD)},
        {"fisheye both", MakeTransform(fisheyeS, fisheyeD)},
        {"fisheye source only", MakeTransform(fisheyeS, flat)},
        {"fisheye output only", MakeTransform(flat, fisheyeD)},
    };
    const cv::Size size(320, 240);
    // Each case is copied, since its matrix is replaced before use.
    for (auto c : cases) {
        std::copy(rotation, rotation + 9, c.t.matrix);
        const cv::Mat map = Build(c.t, size, {1, 1});
        std::vector<cv::Point2f> points;
        // The grid ends at (312, 238), so the corner pixel (319, 239) is added separately as the
        // extreme position.
        for (int y = 0; y < size.height; y += 17) {
            for (int x = 0; x < size.width; x += 13) points.emplace_back(static_cast<float>(x), static_cast<float>(y));
        }
        points.emplace_back(319.0f, 239.0f);
        std::vector<cv::Point2f> source(points.size());
        // Filled with 7, a value the function is not expected to write, so the checks for 1 prove
        // that each entry was set.
        std::vector<uint8_t> valid(points.size(), 7);
        CalcFisheyeRectifyPoints(c.t, points.data(), source.data(), valid.data(), static_cast<int32_t>(points.size()),
                                 true, false);
        for (size_t i = 0; i < points.size(); ++i) {
            // The points have whole coordinates, so converting one to an integer point picks
            // exactly its map entry.
            const cv::Vec2f m = map.at<cv::Vec2f>(cv::Point(points[i]));
            ASSERT_EQ(valid[i], 1) << c.what << " " << points[i];
            EXPECT_NEAR(source[i].x, m[0], 2e-3) << c.what << " " << points[i];
            EXPECT_NEAR(source[i].y, m[1], 2e-3) << c.what << " " << points[i];
        }

        // And back: source pixels to output pixels, for either followMap.
        for (bool followMap : {true, false}) {
            // Input and output share one array, so the conversion must read a point before storing
            // its result. The validity array may be null, as the first call shows.
            std::vector<cv::Point2f> work(points);
            CalcFisheyeRectifyPoints(c.t, work.data(), work.data(), nullptr, static_cast<int32_t>(work.size()),
                                     followMap, false);
            // The return trip has to use the same followMap value as the trip out. The limit is
            // wider than before because the errors of both conversions add up.
            CalcFisheyeRectifyPoints(c.t, work.data(), work.data(), valid.data(), static_cast<int32_t>(work.size()),
                                     followMap, true);
            for (size_t i = 0; i < points.size(); ++i) {
                EXPECT_EQ(valid[i], 1) << c.what;
                EXPECT_NEAR(work[i].x, points[i].x, 1e-2) << c.what << " followMap " << followMap;
                EXPECT_NEAR(work[i].y, points[i].y, 1e-2) << c.what << " followMap " << followMap;
            }
        }
    }
}

TEST_F(RectifyMapsTest, PointsWithZoomShiftAndInvalidFisheyePoints) {
    // Output pixels to source pixels and back with a zoom; the shift returns on the way out.
    const LensProfile fisheye = MakeProfile(kLensTypeFisheye, {0.8, 1.0}, 300.0, 160.0, 120.0);
    LensTransform t = MakeTransform(fisheye, fisheye);
    t.output.invScaleX = 0.5f;
    t.output.invScaleY = 0.5f;
    const std::vector<cv::Point2f> points = {{160.0f, 120.0f}, {10.0f, 20.0f}, {300.0f, 200.0f}};
    std::vector<cv::Point2f> work = points;
    CalcFisheyeRectifyPoints(t, work.data(), work.data(), nullptr, 3, true, false);
    // The first point is the centre and stays where it is, so the second is checked: 150 pixels
    // left of the centre become 75, giving x = 85.
    EXPECT_NEAR(work[1].x, 160.0f + (10.0f - 160.0f) * 0.5f, 1e-3);  // same lens both sides: only the zoom
    // Set between the two calls so that it affects only the way back, which then ends 5 to the
    // right of and 3 above the starting points.
    t.shift[0] = 5.0f;
    t.shift[1] = -3.0f;
    CalcFisheyeRectifyPoints(t, work.data(), work.data(), nullptr, 3, true, true);
    for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_NEAR(work[i].x, points[i].x + 5.0f, 1e-3) << i;
        EXPECT_NEAR(work[i].y, points[i].y - 3.0f, 1e-3) << i;
    }

    // A point beyond the output lens's valid radius (1.25): its normalised input, validity 0.
    const LensTransform plain = MakeTransform(fisheye, fisheye);
    // With coefficients 0.8 and 1.0 the limit is 1 / 0.8 = 1.25. The first point has a normalised
    // radius of 1.3 and the second 0.5, so one call covers both outcomes.
    const cv::Point2f in[2] = {{160.0f + 300.0f * 1.3f, 120.0f}, {160.0f + 300.0f * 0.5f, 120.0f}};
    cv::Point2f out[2];
    uint8_t valid[2] = {9, 9};
    CalcFisheyeRectifyPoints(plain, in, out, valid, 2, true, false);
    EXPECT_EQ(valid[0], 0);
    // An invalid point does not come back as a pixel: 1.3 is its normalised coordinate. A caller
    // has to look at the validity before using the result.
    EXPECT_NEAR(out[0].x, 1.3f, 1e-6);
    EXPECT_NEAR(out[0].y, 0.0f, 1e-6);
    EXPECT_EQ(valid[1], 1);
    EXPECT_NEAR(out[1].x, in[1].x, 1e-3);
}

TEST_F(RectifyMapsTest, PointsInvertTheMatrixOnlyWhenTheFlagsAreEqual) {
    LensTransform t = MakeTransform(DefaultLensProfile, DefaultLensProfile);
    // The second row is twice the first, so the determinant is 0 and no inverse exists.
    const float singular[9] = {1, 2, 0, 2, 4, 0, 0, 0, 1};
    std::copy(singular, singular + 9, t.matrix);
    cv::Point2f p(100.0f, 200.0f);
    for (bool flag : {false, true}) {
        ExpectThrows([&] { CalcFisheyeRectifyPoints(t, &p, &p, nullptr, 1, flag, flag); },
                     Orvane::Tessary::E_INVALIDARG, "InvertLU", flag ? "both set" : "both clear");
    }
    // With unequal flags the matrix is used as stored, so the singular one is acceptable. These
    // two calls check that nothing is thrown; the resulting point is not examined.
    CalcFisheyeRectifyPoints(t, &p, &p, nullptr, 1, true, false);
    CalcFisheyeRectifyPoints(t, &p, &p, nullptr, 1, false, true);

    // With a translation the two inverse-flag pairs move points opposite ways.
    LensTransform shift = MakeTransform(DefaultLensProfile, DefaultLensProfile);
    shift.matrix[2] = 0.01f;
    cv::Point2f stored(960.0f, 540.0f);
    cv::Point2f inverted(960.0f, 540.0f);
    CalcFisheyeRectifyPoints(shift, &stored, &stored, nullptr, 1, true, false);
    CalcFisheyeRectifyPoints(shift, &inverted, &inverted, nullptr, 1, false, false);
    // The translation of 0.01 comes out as 23.17 pixels, added when the stored matrix is used and
    // subtracted when its inverse is.
    EXPECT_NEAR(stored.x, 960.0f + 23.17f, 1e-3);
    EXPECT_NEAR(inverted.x, 960.0f - 23.17f, 1e-3);
}

TEST_F(RectifyMapsTest, CreateUndistortRectifyMap) {
    ExpectThrows([] { CreateUndistortRectifyMap(nullptr, {64, 48}, nullptr, nullptr, nullptr, false); },
                 Orvane::Tessary::E_POINTER, "pRectifyMap", "null map");

    const cv::Size size(320, 240);
    cv::Mat map;
    // Without lenses and without a homography the result is the identity. OpenCV's own loops do
    // the work here, hence the wrapper.
    OnOneThread([&] { CreateUndistortRectifyMap(&map, size, nullptr, nullptr, nullptr, false); });
    ASSERT_EQ(map.type(), CV_32FC2);
    ASSERT_EQ(map.size(), size);
    for (int y = 0; y < size.height; y += 7) {
        for (int x = 0; x < size.width; x += 7) {
            EXPECT_NEAR(map.at<cv::Vec2f>(y, x)[0], x, 1e-3);
            EXPECT_NEAR(map.at<cv::Vec2f>(y, x)[1], y, 1e-3);
        }
    }

    // The same geometry as the rectify map's source-only pairing (k4 and the type unused).
    LensProfile lens = MakeProfile(kLensTypeFisheye, {-0.2, 0.05, -0.01, 0.0, 2e-3, -1e-3}, 250.0, 160.0, 120.0);
    OnOneThread([&] { CreateUndistortRectifyMap(&map, size, &lens, nullptr, nullptr, false); });
    // The call above was made with the fisheye type and must have ignored it. The rectify builder
    // does heed the type, so it is switched to polynomial before the two maps are compared.
    lens.LensType = kLensTypePolynomial;
    const cv::Mat rectify = Build(MakeTransform(lens, MakeProfile(kLensTypeRadial, {}, 250.0, 160.0, 120.0)), size, {1, 1});
    EXPECT_LT(cv::norm(map, rectify, cv::NORM_INF), 2e-3);

    // A pixel homography (translation by (10, 5)) applied through the camera matrices.
    const LensProfile flat = MakeProfile(kLensTypeRadial, {}, 250.0, 160.0, 120.0);
    const cv::Mat translate = (cv::Mat_<double>(3, 3) << 1, 0, 10, 0, 1, 5, 0, 0, 1);
    // The homography describes how the picture moves, and the map needs the way back: output pixel
    // (200, 100) reads from (190, 95).
    OnOneThread([&] { CreateUndistortRectifyMap(&map, size, &flat, nullptr, &translate, true); });
    EXPECT_NEAR(map.at<cv::Vec2f>(100, 200)[0], 190.0f, 1e-3);
    EXPECT_NEAR(map.at<cv::Vec2f>(100, 200)[1], 95.0f, 1e-3);

    // Another camera for the new view: its focal length and principal point.
    const LensProfile wide = MakeProfile(kLensTypeRadial, {}, 125.0, 150.0, 110.0);
    OnOneThread([&] { CreateUndistortRectifyMap(&map, size, &flat, &wide, nullptr, false); });
    // Column 250 is 100 from the new centre, 100 / 125 = 0.8 in normalised units, and 0.8 * 250 +
    // 160 = 360. That is past the 320 columns of the frame, so positions are not clamped in the
    // map.
    EXPECT_NEAR(map.at<cv::Vec2f>(110, 250)[0], 160.0f + 100.0f * 2.0f, 1e-3);
    EXPECT_NEAR(map.at<cv::Vec2f>(100, 150)[1], 120.0f - 10.0f * 2.0f, 1e-3);
}

// Random pixels, so a remap that is slightly off gives visibly different values.
cv::Mat Pattern(cv::Size size) {
    cv::Mat image(size, CV_8UC3);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
    return image;
}

// The object is used in a fixed order: set the size and the profiles, call Prepare to build or
// drop the map, then call Apply as often as needed. Changed settings have no effect on map until
// Prepare runs again, so each step below calls it.
TEST_F(RectifyMapsTest, LensUndistortMap) {
    CLensUndistortMap undistort;
    EXPECT_EQ(std::memcmp(&undistort.sourceProfile, &DefaultLensProfile, sizeof(LensProfile)), 0);
    EXPECT_EQ(std::memcmp(&undistort.targetProfile, &DefaultLensProfile, sizeof(LensProfile)), 0);
    EXPECT_FALSE(undistort.useTarget);
    EXPECT_EQ(undistort.width, 0);
    EXPECT_EQ(undistort.height, 0);
    EXPECT_TRUE(undistort.map.empty());

    // No radial distortion: no map; the image is copied, or left alone in place.
    undistort.width = 480;
    undistort.height = 270;
    undistort.sourceProfile.coef[4] = 0.01;  // tangential terms alone do not count
    OnOneThread([&] { undistort.Prepare(); });
    EXPECT_TRUE(undistort.map.empty());
    const cv::Mat image = Pattern({480, 270});
    cv::Mat copy;
    undistort.Apply(image, copy, cv::INTER_LINEAR);
    EXPECT_EQ(cv::norm(copy, image, cv::NORM_INF), 0.0);
    // The copy needs its own buffer; sharing the input's would let later changes to one picture
    // show in the other.
    EXPECT_NE(copy.data, image.data);
    cv::Mat same = image.clone();
    const uchar* data = same.data;
    // With the same matrix on both sides there is nothing to copy, and the buffer must stay the
    // same one.
    undistort.Apply(same, same, cv::INTER_LINEAR);
    EXPECT_EQ(same.data, data);
    EXPECT_EQ(cv::norm(same, image, cv::NORM_INF), 0.0);

    // A distorted 1080p camera used at a quarter of its size.
    undistort.sourceProfile = MakeProfile(kLensTypeRadial, {-0.2, 0.03}, 1100.0, 970.0, 530.0);
    // This is the size at which the camera was measured. It replaces the 1940 x 1060 that
    // MakeProfile derived from the centre, and the ratio 480 / 1920 gives the factor of one
    // quarter.
    undistort.sourceProfile.width = 1920.0;
    undistort.sourceProfile.height = 1080.0;
    OnOneThread([&] { undistort.Prepare(); });
    ASSERT_EQ(undistort.map.size(), cv::Size(480, 270));
    LensProfile quarter = undistort.sourceProfile;
    quarter.width = 480.0;
    quarter.height = 270.0;
    // Centre and focal lengths are in pixels and shrink with the picture, so 970 becomes 242.5.
    // The distortion coefficients act on normalised coordinates and stay as they are.
    quarter.cx /= 4.0;
    quarter.cy /= 4.0;
    quarter.fx /= 4.0;
    quarter.fy /= 4.0;
    cv::Mat expected;
    OnOneThread([&] { CreateUndistortRectifyMap(&expected, {480, 270}, &quarter, nullptr, nullptr, false); });
    EXPECT_EQ(cv::norm(undistort.map, expected, cv::NORM_INF), 0.0);

    cv::Mat out;
    undistort.Apply(image, out, cv::INTER_LINEAR);
    cv::Mat reference;
    OnOneThread([&] {
        cv::remap(image, reference, expected, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    });
    EXPECT_EQ(cv::norm(out, reference, cv::NORM_INF), 0.0);
    cv::Mat inPlace = image.clone();
    // The input is overwritten by its own result, so this must equal the remap made from a
    // separate copy of the picture.
    undistort.Apply(inPlace, inPlace, cv::INTER_LINEAR);
    EXPECT_EQ(cv::norm(inPlace, reference, cv::NORM_INF), 0.0);

    // With a target camera, rescaled the same way.
    undistort.useTarget = true;
    // useTarget has to be set as well, since it starts as false. This profile has the full 1920 x
    // 1080 size, so its centre and focal lengths are expected to be divided by 4 too.
    undistort.targetProfile = MakeProfile(kLensTypeRadial, {}, 800.0, 960.0, 540.0);
    OnOneThread([&] { undistort.Prepare(); });
    LensProfile target = undistort.targetProfile;
    target.cx /= 4.0;
    target.cy /= 4.0;
    target.fx /= 4.0;
    target.fy /= 4.0;
    OnOneThread([&] { CreateUndistortRectifyMap(&expected, {480, 270}, &quarter, &target, nullptr, false); });
    EXPECT_EQ(cv::norm(undistort.map, expected, cv::NORM_INF), 0.0);

    // Distortion removed again: the map is dropped.
    undistort.sourceProfile.coef[0] = 0.0;
    // 5e-10 is not exactly 0 but must count as no distortion, so the decision uses a small
    // threshold instead of comparing with 0.
    undistort.sourceProfile.coef[1] = 5e-10;
    OnOneThread([&] { undistort.Prepare(); });
    // useTarget is still set here, yet the map is dropped: the source lens's radial terms decide
    // whether a map is built.
    EXPECT_TRUE(undistort.map.empty());
}

}  // namespace
