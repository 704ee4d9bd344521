// HTTPS transfers with libcurl's easy interface, run on the calling (worker) thread: peer and
// host verification, https only (redirects too, at most 5), connect and transfer time-outs,
// cancel through the progress callback. Only a 200 answer with a complete body succeeds; any
// other status (204 and 206 included) is an HTTP error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace QuilUpdate {

struct TransferSettings {
    // Trusted certificates in PEM; empty means the system's store.
    std::string caFile;
    std::chrono::milliseconds connectTimeout{10000};
    // The whole transfer; zero means no limit.
    std::chrono::milliseconds totalTimeout{30000};
    // Aborts when no byte arrives for this long (checked about once a second); zero means
    // never.
    std::chrono::milliseconds stallTimeout{0};
};

enum class TransferStatus {
    Ok,
    Refused,    // not an https address
    Failed,     // connection, TLS, redirect, time-out or protocol failure
    HttpError,  // an answer other than 200
    TooLarge,   // the body passed the cap
    Truncated,  // fewer bytes than Content-Length announced
    Cancelled,
    WriteFailed,
};

struct TransferResult {
    TransferStatus status = TransferStatus::Failed;
    long httpCode = 0;
    int64_t bytes = 0;
    long redirects = 0;
    std::string error;  // libcurl's text, for the log
    bool ok() const { return status == TransferStatus::Ok; }
};

const char* TransferStatusName(TransferStatus status);

// True for an absolute "https://" address.
bool IsHttpsUrl(const std::string& url);

// GETs `url` into `body`, at most `maxBytes` bytes.
TransferResult FetchText(const std::string& url, const TransferSettings& settings, size_t maxBytes, std::string& body,
                         const std::atomic<bool>* cancel = nullptr);

// GETs `url` into `file`, at most `maxBytes` bytes (an answer announcing more fails before its
// body is written; zero means no cap). `progress` (written, expected or -1 when unknown) is
// called on the calling thread as bytes arrive.
TransferResult DownloadToFile(const std::string& url, const TransferSettings& settings, int64_t maxBytes, std::FILE* file,
                              const std::function<void(int64_t written, int64_t expected)>& progress,
                              const std::atomic<bool>* cancel);

}  // namespace QuilUpdate
