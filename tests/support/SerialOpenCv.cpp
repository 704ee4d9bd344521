// Linked into every test binary of a ThreadSanitizer build: OpenCV's own parallel back end is
// not instrumented, so its loops run on the calling thread there (set before any test runs;
// the engine's own pools and threads stay).
#include <opencv2/core.hpp>

namespace {

const int kSerialOpenCv = [] {
    cv::setNumThreads(0);
    return 0;
}();

}  // namespace
