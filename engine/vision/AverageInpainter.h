// The averaging inpainter: fills the pixels that a mask marks as missing, in the order of a
// fast-marching front that grows inward from the known pixels (Telea's distances), giving
// each pixel, when the front reaches it, the plain average of its valid 8-neighbours.
//
// Mask: CV_8U of the frame's size. 255 is a known pixel; every other byte is missing for the
// fast marching, while the averaging takes every non-zero neighbour as valid. Every pixel that
// receives a value gets 255. A pixel that no valid neighbour reaches keeps its value and byte.
//
// The typed front-ends work on the band of rows that holds mask bytes of 0, widened by one
// row above and below (clipped to the image); nothing happens when no byte is 0.
//
// Check failures of the front-ends are OpenCV errors (cv::Exception, code -215) carrying the
// failed condition as text.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace Orvane::Quillane {

// Array forms hold fewer fields than this.
inline constexpr int32_t kMaxPhotoInpainterCount = 1000000;

// The fast-marching working state: flag map (255 known, 1 band, 0 inside), distances, heap
// positions and the heap. The maps are (re)made with the mask's size on each use.
struct FastMarchingState {
    struct Entry {
        float T;
        int32_t x;
        int32_t y;
    };

    FastMarchingState();

    float infinity = 1000000.0f;
    cv::Mat flags;      // CV_8U
    cv::Mat distance;   // CV_32F
    cv::Mat heapIndex;  // CV_32S, -1 when never placed
    std::vector<Entry> heap;
    int32_t count = 0;
};

// Dispatches by frame type to the typed front-ends (CV_8UC3, CV_16UC3, CV_8UC4); any other
// type raises "Unsupported format". The mask is checked first.
void PerformPhotoInpainter(cv::Mat& mask, cv::Mat& frame);

// Typed front-ends: check "mask.size() == frame.size() && mask.type() == CV_8U", then the
// frame type, then fill. Sums are truncated for integer channels.
void PerformPhotoInpainter_8UC3(cv::Mat& mask, cv::Mat& frame);
void PerformPhotoInpainter_8UC4(cv::Mat& mask, cv::Mat& frame);
void PerformPhotoInpainter_16UC3(cv::Mat& mask, cv::Mat& frame);
void PerformPhotoInpainter_32FC2(cv::Mat& mask, cv::Mat& frame);

// The array form: field i filled with mask i, one field per work item on the level-2 pool.
// count 0 does nothing. Throws IException: 0x80070057 "count" for a count above 999999 or
// below 0; 0x80004003 when an array or one of its first count elements is null (checked
// before any field is touched); a failed field with its status and
// "Perform PerformPhotoInpainter_32FC2".
void PerformPhotoInpainter_32FC2(cv::Mat* const* flowFields, cv::Mat* const* masks, int32_t count);

// The whole-image form (no band) for CV_8UC3, CV_8UC4 and CV_8UC1 frames. Raises the OpenCV
// error "mask.size() == frame.size() && mask.type() == CV_8U"; another frame type throws
// IException 0x80500002 "Frame-Format". Not safe for concurrent calls on one object.
class CAverageInpainter {
public:
    virtual ~CAverageInpainter() = default;
    virtual void Inpaint(cv::Mat& frame, cv::Mat& mask);

private:
    FastMarchingState state_;
};

}  // namespace Orvane::Quillane
