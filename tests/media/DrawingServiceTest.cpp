/*
 * Checks the OpenCV-backed CPU drawing service pixel by pixel: each drawing test has the service
 * draw into a locked frame, builds the expected picture with direct OpenCV calls or known sample
 * values, and accepts no difference between the two. A frame's planes are seen through matrix
 * headers over its own memory, so a header taken once also shows whatever is drawn later. The
 * fixture makes a fresh service for every test, after the library and the shared allocator and
 * colour service exist. Refusals are checked by status, in several tests also by the text sent to
 * stderr, and for bad coordinates by the frame staying blank.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "TessaryTest.h"
#include "TestOutputDir.h"
#include "PngFile.h"
#include "media/Colorspace.h"
#include "media/DrawingService.h"
#include "media/MediaFrame.h"
#include "runtime/GlobalSingleton.h"

using namespace Orvane::Media;
using namespace Orvane::Tessary;

namespace {

// Colours are passed as red, green, blue, alpha floats from 0 to 1. In a BGRA plane kRed therefore
// appears as the bytes 0, 0, 255, 255.
const float kRed[4] = {1, 0, 0, 1};
const float kWhite[4] = {1, 1, 1, 1};
const float kBlack[4] = {0, 0, 0, 1};

// A created CPU frame, locked for the test's lifetime, its planes cleared.
struct LockedFrame {
    // The lock and the settings are two other interfaces of the same frame. Drawing calls are
    // given the settings, not the frame.
    ComPtr<ICommonMediaVideoCpuFrame> frame;
    ComPtr<IObjectLock> lock;
    ComPtr<IValueSet> settings;
    // Filled while the lock is held. It keeps the plane pointers and pitches that Plane() and the
    // clearing loop use.
    CVideoFrameCpuMemoryProperty memory{};

    // Size, format and packing are set before Create0, and the plane pointers are read once the
    // frame is locked. The checks are EXPECT because gtest's fatal ASSERT forms cannot be used in
    // a constructor, so a failed step is reported and the constructor carries on.
    LockedFrame(int32_t width, int32_t height, const GUID& format, const GUID& packing = FramePacking_Standard,
                bool locked = true) {
        EXPECT_EQ(CreateClassObject(CLSID_CommonMediaVideoCpuFrame, &frame), S_OK);
        const MediaVideoSize size{width, height};
        EXPECT_EQ(frame->SetSize(&size), S_OK);
        EXPECT_EQ(frame->SetFormat(&format), S_OK);
        EXPECT_EQ(frame->SetFramePacking(&packing), S_OK);
        EXPECT_EQ(frame->Create0(), S_OK);
        EXPECT_EQ(frame->QueryInterface(IID_IObjectLock, lock.PutVoid()), S_OK);
        EXPECT_EQ(frame->QueryInterface(IID_IValueSet, settings.PutVoid()), S_OK);
        EXPECT_EQ(lock->LockObject(1), S_OK);
        EXPECT_GE(settings->GetValueData(&MediaVideoFrameKey_CpuMemory, &MediaVideoFrameKey_CpuMemory, &memory,
                                         sizeof memory),
                  0);
        // Row counts come from the format's layout, since planes of one format may differ in
        // height. Clearing pitch times rows also covers the padding at the end of each row.
        int32_t rows[kMaxMediaPlanes] = {};
        const int32_t planes = GetFormatVideoPlaneLayout(format, width, height, kMaxMediaPlanes, nullptr, nullptr,
                                                         nullptr, nullptr, rows);
        for (int p = 0; p < planes; ++p) {
            std::memset(memory.Planes[p].Data, 0, static_cast<size_t>(memory.Planes[p].Pitch) * rows[p]);
        }
        // Even a frame wanted unlocked is locked first, because its planes have to be found and
        // cleared. The lock is then given back here.
        if (!locked) Unlock();
    }
    ~LockedFrame() { Unlock(); }
    // May be called twice: the flag makes the second call do nothing, so a frame unlocked by the
    // constructor is not unlocked again by the destructor.
    void Unlock() {
        if (isLocked) lock->UnlockObject();
        isLocked = false;
    }
    // A header over plane p (no copy).
    cv::Mat Plane(int p, int type) const {
        // Every plane gets the full frame width and height, so this suits packed formats and
        // planes that are not subsampled. The pitch is passed as the row step, which keeps row
        // padding out of comparisons. The header owns nothing and must not outlive the frame.
        return cv::Mat(memory.Height, memory.Width, type, memory.Planes[p].Data,
                       static_cast<size_t>(memory.Planes[p].Pitch));
    }
    // Starts true before the constructor body runs, which is what lets the constructor itself call
    // Unlock().
    bool isLocked = true;
};

// Exact comparison without tolerance. Size and type are compared first because absdiff throws when
// they differ, and reshape(1) is needed because countNonZero takes a single channel.
bool SameImage(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    return cv::countNonZero(diff.reshape(1)) == 0;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class DrawingServiceTest : public TessaryTesting::TessaryTest {
protected:
    void SetUp() override {
        // Shared instances that the frames and colours use are made once per process.
        ASSERT_GE(Library_Initialize(), 0);
        ComPtr<IMemoryAllocator32> allocator;
        ASSERT_EQ(GetSharedInstance(CLSID_CommonMemoryAllocator32, &allocator), S_OK);
        ComPtr<IMediaColorspaceService> colours;
        ASSERT_EQ(GetSharedInstance(CLSID_MediaColorspaceService, &colours), S_OK);
        TessaryTest::SetUp();
        // Warnings and errors are switched on because the refusal tests search the captured text
        // for them.
        SetDiagnosticLevel(DebugLevel_Warning | DebugLevel_Error);
        ASSERT_EQ(CreateClassObject(CLSID_OcvCpuMediaDrawingService, &service_), S_OK);
    }
    void TearDown() override {
        // The service goes before the base class tears down, the reverse of the order in SetUp.
        service_.Reset();
        TessaryTest::TearDown();
    }

    // The status of fn and what it printed.
    template <class Fn>
    std::pair<HRESULT, std::string> Run(Fn&& fn) {
        HRESULT hr = S_OK;
        std::string text = TessaryTesting::CaptureStderrOf([&] { hr = fn(); });
        return {hr, text};
    }

    ComPtr<IOcvCpuMediaDrawingService> service_;
};

// Both corners belong to the rectangle: from (2,3) to (12,9) it is 11 pixels wide and 7 high. The
// fill is then drawn over the outline in the same frame and in the same expected image.
TEST_F(DrawingServiceTest, OutlineAndFillOnBgra) {
    LockedFrame f(20, 12, MediaFormat_BGRA_UNIT8);
    const int32_t lt[2] = {2, 3}, rb[2] = {12, 9};
    ASSERT_EQ(service_->DrawRectangle32i(nullptr, f.settings.Get(), lt, rb, kRed, 1), S_OK);
    cv::Mat expected = cv::Mat::zeros(12, 20, CV_8UC4);
    cv::rectangle(expected, cv::Point(2, 3), cv::Point(12, 9), cv::Scalar(0, 0, 255, 255), 1, cv::LINE_8);
    const cv::Mat drawn = f.Plane(0, CV_8UC4);
    EXPECT_TRUE(SameImage(drawn, expected));
    EXPECT_EQ(drawn.at<cv::Vec4b>(3, 2), cv::Vec4b(0, 0, 255, 255));
    EXPECT_EQ(drawn.at<cv::Vec4b>(9, 12), cv::Vec4b(0, 0, 255, 255));
    EXPECT_EQ(drawn.at<cv::Vec4b>(6, 7), cv::Vec4b(0, 0, 0, 0));  // inside stays
    // The outline has 2*11 + 2*7 - 4 = 32 pixels, with 4 taken off because each corner lies on two
    // sides. Red has two non-zero bytes in BGRA, red and alpha, so the count is 64.
    EXPECT_EQ(cv::countNonZero(drawn.reshape(1)), 2 * (2 * 11 + 2 * 7 - 4));  // two non-zero channels

    ASSERT_EQ(service_->FillRectangle32i(nullptr, f.settings.Get(), lt, rb, kRed), S_OK);
    cv::rectangle(expected, cv::Point(2, 3), cv::Point(12, 9), cv::Scalar(0, 0, 255, 255), cv::FILLED, cv::LINE_8);
    // The header was taken before the fill, yet it shows the fill, because it points into the
    // frame's memory.
    EXPECT_TRUE(SameImage(drawn, expected));
    EXPECT_EQ(drawn.at<cv::Vec4b>(6, 7), cv::Vec4b(0, 0, 255, 255));
}

TEST_F(DrawingServiceTest, FloatShapesPassSixteenFractionalBits) {
    LockedFrame f(16, 8, MediaFormat_BGRA_UNIT8);
    const float p0[2] = {0.5f, 0.5f}, p1[2] = {10.5f, 0.5f};
    // Float coordinates are scaled by 65536 and passed with a shift of 16: 0.5 becomes 32768 and
    // 10.5 becomes 688128. The thickness is cut to a whole number, so 1.9 draws a line of 1.
    ASSERT_EQ(service_->DrawLine32f(nullptr, f.settings.Get(), p0, p1, kRed, 1.9f), S_OK);
    cv::Mat expected = cv::Mat::zeros(8, 16, CV_8UC4);
    cv::line(expected, cv::Point(32768, 32768), cv::Point(688128, 32768), cv::Scalar(0, 0, 255, 255), 1, 8, 16);
    EXPECT_TRUE(SameImage(f.Plane(0, CV_8UC4), expected));

    LockedFrame c(40, 40, MediaFormat_BGR_UNIT8);
    const float center[2] = {19.25f, 20.75f};
    ASSERT_EQ(service_->DrawCircle32f(nullptr, c.settings.Get(), center, 12.5f, kWhite, 2.0f), S_OK);
    cv::Mat circle = cv::Mat::zeros(40, 40, CV_8UC3);
    // The radius is scaled like the centre, since OpenCV applies the shift to both: 12.5 * 65536 =
    // 819200.
    cv::circle(circle, cv::Point(static_cast<int>(19.25 * 65536), static_cast<int>(20.75 * 65536)),
               static_cast<int>(12.5 * 65536), cv::Scalar(255, 255, 255), 2, 8, 16);
    EXPECT_TRUE(SameImage(c.Plane(0, CV_8UC3), circle));
}

// The box corners (10,20) and (30,60) give the centre (20,40) and the full axis lengths 20 and 40.
// The size is the plain difference of the corners, without the extra pixel that a rectangle's
// inclusive corners bring. The angle is in degrees.
TEST_F(DrawingServiceTest, EllipseFromItsBox) {
    LockedFrame f(48, 80, MediaFormat_BGRA_UNIT8);
    const int32_t lt[2] = {10, 20}, rb[2] = {30, 60};
    ASSERT_EQ(service_->DrawEllipse32i(nullptr, f.settings.Get(), lt, rb, kRed, 30.0f, 2), S_OK);
    cv::Mat expected = cv::Mat::zeros(80, 48, CV_8UC4);
    cv::ellipse(expected, cv::RotatedRect(cv::Point2f(20, 40), cv::Size2f(20, 40), 30.0f), cv::Scalar(0, 0, 255, 255),
                2, cv::LINE_8);
    EXPECT_TRUE(SameImage(f.Plane(0, CV_8UC4), expected));
}

// The 64 pixel wide frame holds two eyes of 32 pixels each. Coordinates count from the corner of
// an eye, so one call has to draw the same shape at x and at x + 32.
TEST_F(DrawingServiceTest, SideBySideFramesGetTheShapeInBothEyes) {
    LockedFrame f(64, 24, MediaFormat_BGRA_UNIT8, FramePacking_S3D_SideBySide);
    const int32_t lt[2] = {3, 4}, rb[2] = {20, 15};
    ASSERT_EQ(service_->DrawRectangle32i(nullptr, f.settings.Get(), lt, rb, kRed, 2), S_OK);
    const float origin[2] = {6.0f, 18.0f};
    // Start and end are the same point, which leaves a dot at (6,18), below the rectangle that
    // ends near row 15.
    ASSERT_EQ(service_->DrawLine32f(nullptr, f.settings.Get(), origin, origin, kWhite, 1.0f),
              S_OK);
    const cv::Mat plane = f.Plane(0, CV_8UC4);
    const cv::Mat left = plane(cv::Rect(0, 0, 32, 24)), right = plane(cv::Rect(32, 0, 32, 24));
    // Two blank halves would also be equal, so the left eye must first be shown to contain
    // something.
    EXPECT_GT(cv::countNonZero(left.reshape(1)), 0);
    EXPECT_TRUE(SameImage(left, right));
    cv::Mat expected = cv::Mat::zeros(24, 32, CV_8UC4);
    cv::rectangle(expected, cv::Point(3, 4), cv::Point(20, 15), cv::Scalar(0, 0, 255, 255), 2, cv::LINE_8);
    cv::line(expected, cv::Point(6 << 16, 18 << 16), cv::Point(6 << 16, 18 << 16), cv::Scalar::all(255), 1, 8, 16);
    EXPECT_TRUE(SameImage(left, expected));
}

TEST_F(DrawingServiceTest, FormatsAndTheirSampleValues) {
    const int32_t lt[2] = {0, 0}, rb[2] = {3, 3};
    // The type says how plane 0 is viewed through OpenCV, and the expected values stand in the
    // plane's own channel order.
    struct Case {
        const GUID* format;
        int type;
        const float* color;
        cv::Scalar expected;
    };
    const float greyish[4] = {0.9f, 0.1f, 0.3f, 0.6f};
    // Packed YUV is stored V, U, Y, with chroma centred on 128, or on 32768 in 16 bits. Red gives
    // V = round(0.5*127 + 128) = 192, U = round(-0.168736*127 + 128) = 107 and Y =
    // round(0.299*255) = 76. Gray takes the colour's alpha and not its brightness: 0.6 * 255 =
    // 153. BGRX gets the alpha in its fourth byte, just as BGRA would.
    const Case cases[] = {
        {&MediaFormat_VUY444, CV_8UC3, kWhite, cv::Scalar(128, 128, 255)},
        {&MediaFormat_VUY444, CV_8UC3, kBlack, cv::Scalar(128, 128, 0)},
        {&MediaFormat_VUYA444, CV_8UC4, kRed, cv::Scalar(std::round(127 * 0.5 + 128), std::round(127 * -0.168736 + 128), std::round(0.299 * 255), 255)},
        {&MediaFormat_VUY444_INT16, CV_16UC3, kWhite, cv::Scalar(32768, 32768, 65535)},
        {&MediaFormat_Gray_UNIT8, CV_8UC1, greyish, cv::Scalar(153)},
        {&MediaFormat_Alpha_UNIT8, CV_8UC1, kRed, cv::Scalar(255)},
        {&MediaFormat_ARGB_UNIT8, CV_8UC4, kRed, cv::Scalar(255, 255, 0, 0)},
        {&MediaFormat_BGRA_UNIT16, CV_16UC4, greyish, cv::Scalar(0.3 * 65535, 0.1 * 65535, 0.9 * 65535, 0.6 * 65535)},
        {&MediaFormat_BGRX_UNIT8, CV_8UC4, kRed, cv::Scalar(0, 0, 255, 255)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format->Data1 << " " << c.expected);
        LockedFrame f(6, 5, *c.format);
        ASSERT_EQ(service_->FillRectangle32i(nullptr, f.settings.Get(), lt, rb, c.color), S_OK);
        cv::Mat expected = cv::Mat::zeros(5, 6, c.type);
        // Corners (0,0) and (3,3) are inclusive, so the filled area is 4 by 4. The rest of the 6
        // by 5 frame has to stay zero.
        expected(cv::Rect(0, 0, 4, 4)).setTo(c.expected);
        EXPECT_TRUE(SameImage(f.Plane(0, c.type), expected)) << f.Plane(0, c.type);
    }
}

// The family's drawing can address four planes, but this frame has no fourth one, so the fill must
// skip the null pointer and still write the other three.
TEST_F(DrawingServiceTest, PlanarYuvDrawsOnlyThePlanesTheFrameHas) {
    LockedFrame f(8, 6, MediaFormat_YUV444P);
    ASSERT_NE(f.memory.Planes[2].Data, nullptr);
    ASSERT_EQ(f.memory.Planes[3].Data, nullptr);  // three planes; the alpha plane of the family is absent
    const int32_t lt[2] = {1, 1}, rb[2] = {4, 3};
    const float color[4] = {0.2f, 0.4f, 0.8f, 1.0f};
    ASSERT_EQ(service_->FillRectangle32i(nullptr, f.settings.Get(), lt, rb, color), S_OK);
    float yuv[4] = {};
    ComPtr<IMediaColorspaceService> colours;
    ASSERT_EQ(GetSharedInstance(CLSID_MediaColorspaceService, &colours), S_OK);
    // The expected components come from the shared colour service and not from constants here, so
    // the test follows whatever conversion that service applies when no colour space is given.
    ASSERT_EQ(colours->RgbToYuv32f(nullptr, color, yuv, 1), S_OK);
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        cv::Mat expected = cv::Mat::zeros(6, 8, CV_8UC1);
        // Unlike the packed formats, chroma gets no 128 added here. A negative component therefore
        // saturates to 0 in an 8-bit plane.
        expected(cv::Rect(1, 1, 4, 3)).setTo(cv::Scalar(yuv[p] * 255.0f));  // chroma without offset
        EXPECT_TRUE(SameImage(f.Plane(p, CV_8UC1), expected));
    }
}

// A 400 point polygon and a triangle cover a large and a small point list. The frame is not
// cleared between them, so the expected image also collects both shapes.
TEST_F(DrawingServiceTest, PolygonsInlineAndOnTheHeap) {
    LockedFrame f(100, 100, MediaFormat_Gray_UNIT8);
    std::vector<int32_t> points;
    std::vector<cv::Point> fixed;
    for (int i = 0; i < 400; ++i) {
        const double a = 2 * M_PI * i / 400;
        const int x = static_cast<int>(std::lround(40 + 30 * std::cos(a))), y = static_cast<int>(std::lround(45 + 35 * std::sin(a)));
        points.push_back(x);
        points.push_back(y);
        // The offset is added to the whole coordinates before they are scaled. The first point
        // (70,45) becomes (75,43) and then (4915200, 2818048).
        fixed.emplace_back((x + 5) << 16, (y - 2) << 16);
    }
    const int32_t offset[2] = {5, -2};
    // The false flag does not matter for a fill, since fillPoly joins the last point to the first
    // by itself.
    ASSERT_EQ(service_->FillPolygon32i(nullptr, f.settings.Get(), points.data(), 400, false, offset, kWhite), S_OK);
    cv::Mat expected = cv::Mat::zeros(100, 100, CV_8UC1);
    const cv::Point* pts = fixed.data();
    const int n = 400;
    cv::fillPoly(expected, &pts, &n, 1, cv::Scalar(255), 8, 16);
    EXPECT_TRUE(SameImage(f.Plane(0, CV_8UC1), expected));

    // A small outline through the inline buffer, float points.
    const float tri[6] = {10.5f, 80.0f, 30.0f, 95.25f, 5.0f, 96.0f};
    ASSERT_EQ(service_->DrawPolygon32f(nullptr, f.settings.Get(), tri, 3, true, nullptr, kWhite, 1.0f), S_OK);
    // The float points in 16.16 form: 10.5 is 688128 and 95.25 is 6242304. A null offset leaves
    // them where they are.
    const cv::Point t[3] = {{688128, 80 << 16}, {30 << 16, 6242304}, {5 << 16, 96 << 16}};
    const cv::Point* tp = t;
    const int tn = 3;
    cv::polylines(expected, &tp, &tn, 1, true, cv::Scalar(255), 1, 8, 16);
    EXPECT_TRUE(SameImage(f.Plane(0, CV_8UC1), expected));

    // A negative point count must end in an error status before any point is read, for fills and
    // outlines and for both point types.
    auto refused = Run([&] { return service_->FillPolygon32i(nullptr, f.settings.Get(), points.data(), -1, true, nullptr, kWhite); });
    EXPECT_EQ(refused.first, E_INVALIDARG);
    EXPECT_TRUE(Contains(refused.second, "Alloc")) << refused.second;
    refused = Run([&] { return service_->DrawPolygon32f(nullptr, f.settings.Get(), tri, -3, true, nullptr, kWhite, 1.0f); });
    EXPECT_EQ(refused.first, E_INVALIDARG);
    EXPECT_TRUE(Contains(refused.second, "Alloc")) << refused.second;
}

// The text size is multiplied by 0.42857143 to get OpenCV's font scale, so size 7 means scale 3
// and size 14 means scale 6. A thickness of 1.2 is measured as 2, which differs from shape lines,
// where 1.9 is drawn as 1.
TEST_F(DrawingServiceTest, Text) {
    const char* text = "Quillane 0123";
    int32_t size[2] = {};
    ASSERT_EQ(service_->GetTextSizeCI(size, nullptr, text, 7.0f, 1.2f), S_OK);
    int baseline = 0;
    const cv::Size cvSize = cv::getTextSize(text, cv::FONT_HERSHEY_DUPLEX, 3.0, 2, &baseline);
    EXPECT_EQ(size[0], cvSize.width);
    // OpenCV's height leaves out the part below the baseline. The service reports 4 pixels more
    // than that height for this text.
    EXPECT_EQ(size[1], cvSize.height + 2 + 2);
    int32_t wide[2] = {};
    // The wide text has the same characters and must measure the same as the narrow one.
    ASSERT_EQ(service_->GetTextSizeWI(wide, nullptr, L"Quillane 0123", 7.0f, 1.2f), S_OK);
    EXPECT_EQ(wide[0], size[0]);
    EXPECT_EQ(wide[1], size[1]);

    LockedFrame f(200, 40, MediaFormat_BGRA_UNIT8);
    ASSERT_EQ(service_->DrawTextCI(nullptr, f.settings.Get(), "Ab", 4, 3, kRed, 14.0f, 1.0f), S_OK);
    cv::Mat expected = cv::Mat::zeros(40, 200, CV_8UC4);
    const cv::Size box = cv::getTextSize("Ab", cv::FONT_HERSHEY_DUPLEX, 14.0f * 0.42857143f, 1, &baseline);
    // The caller gives the top left corner, while putText wants the baseline, so the text height
    // and one more pixel are added to y = 3. Text is anti-aliased, unlike the shapes, which use
    // plain 8-connected lines.
    cv::putText(expected, "Ab", cv::Point(4, 3 + box.height + 1), cv::FONT_HERSHEY_DUPLEX, 14.0f * 0.42857143f,
                cv::Scalar(0, 0, 255, 255), 1, cv::LINE_AA, false);
    EXPECT_TRUE(SameImage(f.Plane(0, CV_8UC4), expected));

    // A null size array and a null text both give E_POINTER. Run keeps the messages they print out
    // of the test output.
    EXPECT_EQ(Run([&] { return service_->GetTextSizeCI(nullptr, nullptr, text, 7.0f, 1.0f); }).first, E_POINTER);
    EXPECT_EQ(Run([&] { return service_->DrawTextCI(nullptr, f.settings.Get(), nullptr, 0, 0, kRed, 7.0f, 1.0f); }).first,
              E_POINTER);
}

TEST_F(DrawingServiceTest, RefusedFramesAndOpenCvRefusals) {
    const int32_t lt[2] = {1, 1}, rb[2] = {5, 5};
    // One refusal per row: what the frame is like, the status expected, and a piece of the message
    // that has to be printed.
    struct Case {
        const char* name;
        const GUID* format;
        const GUID* packing;
        bool locked;
        int32_t thickness;
        HRESULT expected;
        const char* text;
    };
    // The first three rows are turned down because of the frame itself: its packing, its format,
    // or memory that cannot be read without the lock. The last row has a good frame and expects
    // OpenCV's own exception to come back as E_UNEXPECTED instead of leaving the service. The text
    // pieces are matched letter by letter, so they must be spelled as the service prints them.
    const Case cases[] = {
        {"top-bottom", &MediaFormat_BGRA_UNIT8, &FramePacking_S3D_TopBottom, true, 1, E_NOT_SUPPORTED_BY_INSTANCE,
         "FramePacking-Value"},
        {"YUV420P", &MediaFormat_YUV420P, &FramePacking_Standard, true, 1, E_NOT_SUPPORTED_BY_INSTANCE, "Media-Format"},
        {"unlocked", &MediaFormat_BGRA_UNIT8, &FramePacking_Standard, false, 1, E_ACCESSDENIED,
         "CVideoFrameCpuMemoryProperty"},
        {"thickness 256", &MediaFormat_BGRA_UNIT8, &FramePacking_Standard, true, 256, E_UNEXPECTED, "ocv-Excption"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LockedFrame f(8, 8, *c.format, *c.packing, c.locked);
        const auto [hr, text] =
            Run([&] { return service_->DrawLine32i(nullptr, f.settings.Get(), lt, rb, kRed, c.thickness); });
        EXPECT_EQ(hr, c.expected);
        EXPECT_TRUE(Contains(text, c.text)) << text;
    }
    // The temporary frame lives until the end of the whole return expression, so its settings and
    // its lock stay valid during the call.
    const auto [circleHr, circleText] =
        Run([&] { return service_->DrawCircle32i(nullptr, LockedFrame(8, 8, MediaFormat_Gray_UNIT8).settings.Get(), lt, 2, kRed, 256); });
    EXPECT_EQ(circleHr, E_UNEXPECTED);
    EXPECT_TRUE(Contains(circleText, "ocv-Excption")) << circleText;
    const auto [hr, text] = Run([&] { return service_->DrawRectangle32i(nullptr, nullptr, lt, rb, kRed, 1); });
    EXPECT_EQ(hr, E_POINTER);
    EXPECT_TRUE(Contains(text, "targetFrameSettings && lt && rb")) << text;

    // A recognisable non-null value shows that the out pointer is left as it was when the request
    // is refused.
    void* untouched = reinterpret_cast<void*>(0x42);
    EXPECT_EQ(service_->GetObject(nullptr, IID_IValue, &untouched), E_NOT_SUPPORTED_BY_INSTANCE);
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x42));
}

// 16.16 fixed point in 32 bits: coordinates that would overflow it, and float values that do
// not convert, are refused before any eye is drawn.
TEST_F(DrawingServiceTest, CoordinatesOutsideFixedPointRefusedBeforeDrawing) {
    LockedFrame f(64, 16, MediaFormat_BGRA_UNIT8, FramePacking_S3D_SideBySide);
    // Borrowed from the frame, which outlives every lambda below. The lambdas capture this pointer
    // and the constants above by reference and run within this test.
    IValueSet* s = f.settings.Get();
    // NaN makes every ordered comparison false, so a range check written as "too small or too
    // large" would let it through. That is why it has cases of its own.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const int32_t ok[2] = {2, 2};
    struct Case {
        const char* name;
        std::function<HRESULT()> draw;
    };
    // A whole coordinate times 65536 must fit 32 bits, which leaves -32768 to 32767. Ellipse
    // corners have half that range, -16384 to 16383. In the polygon case 32000 and 1000 both fit,
    // but their sum of 33000 does not, so the limit applies after the offset. Thickness, radius,
    // angle and text size are checked as well.
    const std::vector<Case> cases = {
        {"int x 32768", [&] { const int32_t p[2] = {32768, 2}; return service_->DrawLine32i(nullptr, s, ok, p, kRed, 1); }},
        {"int y -32769", [&] { const int32_t p[2] = {2, -32769}; return service_->DrawLine32i(nullptr, s, ok, p, kRed, 1); }},
        {"int huge", [&] { const int32_t p[2] = {0x7FFFFFFF, 0}; return service_->FillRectangle32i(nullptr, s, ok, p, kRed); }},
        {"radius 40000", [&] { return service_->DrawCircle32i(nullptr, s, ok, 40000, kRed, 1); }},
        {"ellipse 16384", [&] { const int32_t p[2] = {16384, 5}; return service_->DrawEllipse32i(nullptr, s, ok, p, kRed, 0.0f, 1); }},
        {"ellipse -16385", [&] { const int32_t p[2] = {-16385, 5}; return service_->FillEllipse32i(nullptr, s, p, ok, kRed, 0.0f); }},
        {"ellipse angle nan", [&] { const int32_t p[2] = {9, 9}; return service_->FillEllipse32i(nullptr, s, ok, p, kRed, nan); }},
        {"float 32768", [&] { const float p[2] = {32768.0f, 1}; const float q[2] = {1, 1}; return service_->DrawLine32f(nullptr, s, q, p, kRed, 1); }},
        {"float nan", [&] { const float p[2] = {nan, 1}; const float q[2] = {1, 1}; return service_->DrawRectangle32f(nullptr, s, q, p, kRed, 1); }},
        {"float -inf", [&] { const float p[2] = {1, -inf}; return service_->FillCircle32f(nullptr, s, p, 3.0f, kRed); }},
        {"float radius inf", [&] { const float p[2] = {4, 4}; return service_->FillCircle32f(nullptr, s, p, inf, kRed); }},
        {"float thickness nan", [&] { const float p[2] = {4, 4}; const float q[2] = {9, 9}; return service_->DrawLine32f(nullptr, s, p, q, kRed, nan); }},
        {"float thickness 1e10", [&] { const float p[2] = {4, 4}; const float q[2] = {9, 9}; return service_->DrawRectangle32f(nullptr, s, p, q, kRed, 1e10f); }},
        {"float ellipse 16384", [&] { const float p[2] = {16384.0f, 4}; const float q[2] = {9, 9}; return service_->DrawEllipse32f(nullptr, s, q, p, kRed, 0.0f, 1.0f); }},
        {"polygon offset", [&] { const int32_t pts[4] = {2, 2, 32000, 2}; const int32_t off[2] = {1000, 0}; return service_->DrawPolygon32i(nullptr, s, pts, 2, false, off, kRed, 1); }},
        {"polygon float inf", [&] { const float pts[4] = {2, 2, inf, 2}; return service_->FillPolygon32f(nullptr, s, pts, 2, true, nullptr, kRed); }},
        {"text x", [&] { return service_->DrawTextCI(nullptr, s, "x", 40000, 0, kRed, 7.0f, 1.0f); }},
        {"text size nan", [&] { return service_->DrawTextCI(nullptr, s, "x", 0, 0, kRed, nan, 1.0f); }},
        {"text thickness inf", [&] { return service_->DrawTextWI(nullptr, s, L"x", 0, 0, kRed, 7.0f, inf); }},
    };
    // The cases share one frame that is never cleared, and the count covers both eyes, so a
    // refusal that came after drawing the left eye would be noticed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run(c.draw).first, E_INVALIDARG);
        EXPECT_EQ(cv::countNonZero(f.Plane(0, CV_8UC4).reshape(1)), 0) << "drawn before the refusal";
    }
    // The largest coordinates that fit still draw (clipped by OpenCV).
    const int32_t far[2] = {32767, -32768};
    EXPECT_EQ(service_->DrawLine32i(nullptr, s, ok, far, kRed, 1), S_OK);
    // With these corners the box is 16383 + 16384 = 32767 wide and high, so its size fits the same
    // format as well.
    const int32_t farEllipse[2] = {16383, 16383}, nearEllipse[2] = {-16384, -16384};
    EXPECT_EQ(service_->DrawEllipse32i(nullptr, s, nearEllipse, farEllipse, kRed, 0.0f, 1), S_OK);
    EXPECT_GT(cv::countNonZero(f.Plane(0, CV_8UC4).reshape(1)), 0);
}

// The first YCbCr colour fills the service's colour slot; threads racing for it share one.
TEST_F(DrawingServiceTest, ThreadsDrawYuvFramesWithOneService) {
    constexpr int kThreads = 6;
    // Held by pointer because a copied LockedFrame would unlock the same frame a second time when
    // destroyed. The frames are all made before the first thread starts, so the threads share just
    // the service and its colour slot.
    std::vector<std::unique_ptr<LockedFrame>> frames;
    for (int t = 0; t < kThreads; ++t) frames.push_back(std::make_unique<LockedFrame>(16, 8, MediaFormat_VUYA444));
    // Starts as a failure, so a result that was never written cannot pass for success. Each thread
    // writes its own element and needs no lock.
    std::vector<HRESULT> results(kThreads, E_FAIL);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value, because the loop variable changes while the threads run.
        threads.emplace_back([&, t] {
            const int32_t lt[2] = {0, 0}, rb[2] = {15, 7};
            results[t] = service_->FillRectangle32i(nullptr, frames[t]->settings.Get(), lt, rb, kWhite);
        });
    }
    // Results and pixels are read after every thread has been joined.
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(results[t], S_OK);
        // The corners (0,0) and (15,7) cover the whole frame, so each pixel must be white as V
        // 128, U 128, Y 255 and alpha 255.
        cv::Mat expected(8, 16, CV_8UC4, cv::Scalar(128, 128, 255, 255));
        EXPECT_TRUE(SameImage(frames[t]->Plane(0, CV_8UC4), expected)) << t;
    }
}

// Every shape and some text on a 1280 x 720 frame, written as a PNG for a person to look at.
TEST_F(DrawingServiceTest, TestCard) {
    LockedFrame f(1280, 720, MediaFormat_BGRA_UNIT8);
    IValueSet* s = f.settings.Get();
    const float blue[4] = {0.1f, 0.3f, 1, 1}, green[4] = {0.1f, 0.8f, 0.2f, 1}, yellow[4] = {1, 0.9f, 0.1f, 1};
    const float grey[4] = {0.25f, 0.25f, 0.25f, 1};
    // Inclusive corners, so the last column and row are 1279 and 719.
    const int32_t all0[2] = {0, 0}, all1[2] = {1279, 719};
    ASSERT_EQ(service_->FillRectangle32i(nullptr, s, all0, all1, grey), S_OK);
    const int32_t r0[2] = {40, 40}, r1[2] = {240, 160};
    ASSERT_EQ(service_->DrawRectangle32i(nullptr, s, r0, r1, kWhite, 3), S_OK);
    const float fr0[2] = {280.5f, 40.25f}, fr1[2] = {480.5f, 160.75f};
    ASSERT_EQ(service_->FillRectangle32f(nullptr, s, fr0, fr1, kRed), S_OK);
    const int32_t c0[2] = {600, 100};
    ASSERT_EQ(service_->DrawCircle32i(nullptr, s, c0, 60, green, 4), S_OK);
    const float c1[2] = {760.5f, 100.5f};
    ASSERT_EQ(service_->FillCircle32f(nullptr, s, c1, 60.25f, blue), S_OK);
    const int32_t e0[2] = {880, 40}, e1[2] = {1080, 160};
    ASSERT_EQ(service_->DrawEllipse32i(nullptr, s, e0, e1, yellow, 20.0f, 3), S_OK);
    const float fe0[2] = {1100, 40}, fe1[2] = {1240, 160};
    ASSERT_EQ(service_->FillEllipse32f(nullptr, s, fe0, fe1, green, -30.0f), S_OK);
    // Ten slanted lines, 20 pixels apart, that take turns in colour and run through the
    // thicknesses 1, 2 and 3.
    for (int i = 0; i < 10; ++i) {
        const float p0[2] = {40.0f + i * 20.0f, 220.0f}, p1[2] = {140.0f + i * 20.0f, 340.5f};
        ASSERT_EQ(service_->DrawLine32f(nullptr, s, p0, p1, i % 2 ? kWhite : yellow, 1.0f + i % 3), S_OK);
    }
    int32_t star[20];
    for (int i = 0; i < 10; ++i) {
        // Points lie 36 degrees apart, starting straight up, with radius 80 for even and 32 for
        // odd ones. The first is (0,-80), which the offset moves to (520,220).
        const double a = -M_PI / 2 + i * M_PI / 5, radius = i % 2 ? 32 : 80;
        star[2 * i] = static_cast<int32_t>(std::lround(radius * std::cos(a)));
        star[2 * i + 1] = static_cast<int32_t>(std::lround(radius * std::sin(a)));
    }
    const int32_t starOffset[2] = {520, 300};
    ASSERT_EQ(service_->DrawPolygon32i(nullptr, s, star, 10, true, starOffset, kWhite, 2), S_OK);
    const float hexagon[12] = {700, 220, 760, 250, 760, 320, 700, 350, 640, 320, 640, 250};
    ASSERT_EQ(service_->FillPolygon32f(nullptr, s, hexagon, 6, true, nullptr, blue), S_OK);
    std::vector<int32_t> wave;
    for (int i = 0; i < 500; ++i) {
        // The multiplication comes before the whole-number division, so x rises evenly from 820 to
        // 1219. Dividing first would give 0 for every i.
        wave.push_back(820 + i * 400 / 500);
        wave.push_back(static_cast<int32_t>(300 + 60 * std::sin(i * 0.05)));
    }
    ASSERT_EQ(service_->DrawPolygon32i(nullptr, s, wave.data(), 500, false, nullptr, yellow, 2), S_OK);
    ASSERT_EQ(service_->DrawTextCI(nullptr, s, "Quillane Lx drawing service", 40, 460, kWhite, 3.5f, 2.0f), S_OK);
    ASSERT_EQ(service_->DrawTextWI(nullptr, s, L"0123456789 +-*/ (fixed 16.16)", 40, 560, yellow, 2.1f, 1.0f), S_OK);

    const cv::Mat card = f.Plane(0, CV_8UC4);
    // The accessor takes row before column: this is x = 380, y = 100.
    EXPECT_EQ(card.at<cv::Vec4b>(100, 380), cv::Vec4b(0, 0, 255, 255));  // inside the red fill
    const std::filesystem::path dir = TessaryTesting::TestOutputDir();
    const std::filesystem::path file = dir / "drawing-test-card.png";
    cv::Mat bgr;
    // Alpha is dropped, so the PNG is written from three channels.
    cv::cvtColor(card, bgr, cv::COLOR_BGRA2BGR);
    ASSERT_TRUE(TessaryTesting::WritePng(file.string(), bgr));
    std::printf("test card: %s\n", file.c_str());
}

}  // namespace
