/*
 * Runs one blocking HTTPS transfer through libcurl into either a string or an open file and sorts
 * the outcome into a single status. Both entry points fill a Sink and hand it to Perform, which
 * configures the handle and registers Write and Progress with that Sink as their shared state. The
 * callbacks can only abort, so they leave the reason in the Sink's flags, and Perform reads those
 * before libcurl's own result code.
 */
#include "QuilHttpsTransfer.h"

#include <chrono>
#include <mutex>
#include <strings.h>

#include <curl/curl.h>

namespace QuilUpdate {

namespace {

// libcurl's global setup must be finished before a handle is used; call_once makes simultaneous
// first transfers wait for it.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of a single transfer. Data goes to text when that is set, otherwise to file. The pointers
// are borrowed and must stay valid until Perform returns; cancel is atomic so that another thread
// may set it.
struct Sink {
    std::string* text = nullptr;
    size_t maxBytes = 0;  // zero: no cap (file sinks only)
    std::FILE* file = nullptr;
    int64_t written = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    const std::atomic<bool>* cancel = nullptr;
    const std::function<void(int64_t, int64_t)>* progress = nullptr;
    CURL* curl = nullptr;
    std::chrono::milliseconds stallTimeout{0};
    // No real count equals -1, so the first Progress call registers as a change and starts the
    // stall clock.
    int64_t seenBytes = -1;
    std::chrono::steady_clock::time_point lastArrival = std::chrono::steady_clock::now();
    bool stalled = false;
};

// Returning anything but n makes libcurl abort. The cap is tested before storing, so it also holds
// for bodies of unannounced length: with a cap of 100 and 90 bytes held, a piece of 20 is refused
// whole and 90 remain.
size_t Write(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (sink->text) {
        if (sink->text->size() + n > sink->maxBytes) {
            sink->tooLarge = true;
            return CURL_WRITEFUNC_ERROR;
        }
        sink->text->append(data, n);
    } else {
        if (sink->maxBytes > 0 && static_cast<uint64_t>(sink->written) + n > sink->maxBytes) {
            sink->tooLarge = true;
            return CURL_WRITEFUNC_ERROR;
        }
        if (std::fwrite(data, 1, n, sink->file) != n) {
            sink->writeFailed = true;
            return CURL_WRITEFUNC_ERROR;
        }
    }
    sink->written += static_cast<int64_t>(n);
    return n;
}

// libcurl calls this even while no data flows, which lets cancelling and the stall limit work on a
// silent connection. A non-zero return aborts the transfer.
int Progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto* sink = static_cast<Sink*>(user);
    if (sink->cancel && sink->cancel->load()) return 1;
    if (sink->stallTimeout.count() > 0) {
        const auto t = std::chrono::steady_clock::now();
        // Tested for any difference, not for growth, because the count can start over after a
        // redirect.
        if (now != sink->seenBytes) {
            sink->seenBytes = now;
            sink->lastArrival = t;
        } else if (t - sink->lastArrival > sink->stallTimeout) {
            sink->stalled = true;
            return 1;
        }
    }
    if (sink->progress && *sink->progress && now > 0) {
        // The announced length of a 200 answer; redirects and error pages report their own.
        long code = 0;
        curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &code);
        // libcurl gives a total of 0 when the length is unknown; the callback receives -1 instead.
        if (code == 200) (*sink->progress)(sink->written, total > 0 ? int64_t(total) : -1);
    }
    return 0;
}

TransferResult Perform(const std::string& url, const TransferSettings& settings, Sink& sink) {
    TransferResult result;
    if (!IsHttpsUrl(url)) {
        result.status = TransferStatus::Refused;
        result.error = "not an https address";
        return result;
    }
    GlobalInit();
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.error = "curl_easy_init failed";
        return result;
    }
    sink.curl = curl;
    char errorText[CURL_ERROR_SIZE] = {};
    // Once an option is refused, the && chain skips those after it and the transfer is not
    // started, so it never runs with only part of these settings.
    bool set = curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK;
    set = set && curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
    // PROTOCOLS_STR covers the first address and this covers redirect targets; without it a
    // redirect could lead to plain http.
    set = set && curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
    set = set && curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
    set = set && curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L) == CURLE_OK;
    set = set && curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    // The value 2 requires the certificate to match the host name, in addition to the chain check
    // above.
    set = set && curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    if (!settings.caFile.empty()) set = set && curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile.c_str()) == CURLE_OK;
    // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
    // threads.
    set = set && curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    set = set && curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(settings.connectTimeout.count())) == CURLE_OK;
    set = set && curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(settings.totalTimeout.count())) == CURLE_OK;
    sink.stallTimeout = settings.stallTimeout;
    // An announced length above the cap ends the transfer before the body.
    if (sink.maxBytes > 0)
        set = set && curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(sink.maxBytes)) == CURLE_OK;
    set = set && curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Write) == CURLE_OK;
    set = set && curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
    set = set && curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Progress) == CURLE_OK;
    set = set && curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink) == CURLE_OK;
    // Progress reporting is off by default; without this line Progress would not be called, and
    // neither cancelling nor the stall limit would work.
    set = set && curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    set = set && curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK;
    if (!set) {
        curl_easy_cleanup(curl);
        result.status = TransferStatus::Refused;
        result.error = "an option was refused";
        return result;
    }
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.httpCode);
    // Stays -1 when no length was announced, which skips the length comparison below. With 1000
    // announced and 900 written, the result is Truncated even if libcurl reports success.
    curl_off_t expected = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &result.redirects);
    curl_easy_cleanup(curl);
    result.bytes = sink.written;
    if (code != CURLE_OK) result.error = errorText[0] ? errorText : curl_easy_strerror(code);
    // The order matters: an abort from a callback reaches code as a general error, so the specific
    // flags are tested first. A cancel set just after the last byte still counts as cancelled.
    if (sink.cancel && sink.cancel->load())
        result.status = TransferStatus::Cancelled;
    else if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
        result.status = TransferStatus::TooLarge;
    else if (sink.stalled) {
        result.status = TransferStatus::Failed;
        // Replaces libcurl's text, which would only mention the aborted callback.
        result.error = "no data for " + std::to_string(settings.stallTimeout.count()) + " ms";
    } else if (sink.writeFailed)
        result.status = TransferStatus::WriteFailed;
    else if (code == CURLE_PARTIAL_FILE)
        result.status = TransferStatus::Truncated;
    else if (code != CURLE_OK)
        result.status = TransferStatus::Failed;
    else if (result.httpCode != 200)
        result.status = TransferStatus::HttpError;
    else if (expected >= 0 && expected != sink.written)
        result.status = TransferStatus::Truncated;
    else
        result.status = TransferStatus::Ok;
    return result;
}

}  // namespace

const char* TransferStatusName(TransferStatus status) {
    switch (status) {
        case TransferStatus::Ok: return "ok";
        case TransferStatus::Refused: return "refused";
        case TransferStatus::Failed: return "failed";
        case TransferStatus::HttpError: return "http error";
        case TransferStatus::TooLarge: return "too large";
        case TransferStatus::Truncated: return "truncated";
        case TransferStatus::Cancelled: return "cancelled";
        case TransferStatus::WriteFailed: return "write failed";
    }
    return "?";
}

bool IsHttpsUrl(const std::string& url) { return url.size() > 8 && strncasecmp(url.c_str(), "https://", 8) == 0; }

TransferResult FetchText(const std::string& url, const TransferSettings& settings, size_t maxBytes, std::string& body,
                         const std::atomic<bool>* cancel) {
    body.clear();
    Sink sink;
    sink.text = &body;
    sink.maxBytes = maxBytes;
    sink.cancel = cancel;
    TransferResult result = Perform(url, settings, sink);
    // Drops a partial text or the page of an error answer, so body holds data only on success.
    if (!result.ok()) body.clear();
    return result;
}

// A maxBytes of zero or less means no cap. The body of an error answer is written to the file too,
// so its contents count only when the result is ok. The file stays open for the caller.
TransferResult DownloadToFile(const std::string& url, const TransferSettings& settings, int64_t maxBytes, std::FILE* file,
                              const std::function<void(int64_t, int64_t)>& progress, const std::atomic<bool>* cancel) {
    Sink sink;
    sink.file = file;
    sink.maxBytes = maxBytes > 0 ? static_cast<size_t>(maxBytes) : 0;
    sink.cancel = cancel;
    sink.progress = &progress;
    TransferResult result = Perform(url, settings, sink);
    // Buffered bytes may fail to be written only now, for example on a full disk, after each
    // fwrite has succeeded.
    if (result.ok() && std::fflush(file) != 0) result.status = TransferStatus::WriteFailed;
    return result;
}

}  // namespace QuilUpdate
