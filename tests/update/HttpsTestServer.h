// A small HTTPS server on 127.0.0.1 for the update tests, with a self-signed certificate made
// at start (or, made without one, a plain HTTP server that a client must never reach). Each
// path answers as its route says; unknown paths answer 404.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace UpdateTest {

// A self-signed certificate, written as PEM into `folder`; valid for the names in `altNames`
// (subjectAltName syntax), by default 127.0.0.1 and localhost.
struct TestCertificate {
    std::string certFile;
    std::string keyFile;
    static TestCertificate make(const std::string& folder, const std::string& name,
                                const std::string& altNames = "IP:127.0.0.1,DNS:localhost");
};

struct Route {
    enum class Mode {
        Normal,     // status, headers and the whole body with its Content-Length
        NoLength,   // the body without a Content-Length, ended by closing
        Truncated,  // announces twice the body's length, sends the body and closes
        Stalled,    // sends half the body, then nothing more while the connection stays open
    };
    Route(int status = 200, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {},
          Mode mode = Mode::Normal, size_t chunk = 4096, std::chrono::milliseconds pause = std::chrono::milliseconds(0))
        : status(status), body(std::move(body)), headers(std::move(headers)), mode(mode), chunk(chunk), pause(pause) {}
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    Mode mode = Mode::Normal;
    // With a pause, the body goes out in chunks with the pause after each.
    size_t chunk = 4096;
    std::chrono::milliseconds pause{0};
    // With a gate, the rest of the body waits after the first chunk until the gate opens.
    std::shared_ptr<std::atomic<bool>> gate;
};

class HttpsTestServer {
public:
    explicit HttpsTestServer(const TestCertificate& certificate);
    // Plain HTTP, no TLS.
    HttpsTestServer();
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    uint16_t port() const { return port_; }
    std::string base() const { return (ctx_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
    void route(const std::string& path, Route route);
    void redirect(const std::string& from, const std::string& to, int status = 302);
    // Accepted connections are held open without a word (not even the TLS handshake).
    void setSilent(bool silent) { silent_ = silent; }
    int requests(const std::string& path) const;
    // Connections accepted so far, whether or not a request followed.
    int connections() const { return accepted_.load(); }

private:
    void listenOnLoopback();
    void acceptLoop();
    void serve(int fd);
    // Waits until the socket is ready for `events`; false when the server stops first.
    bool ready(int fd, short events) const;

    void* ctx_ = nullptr;  // SSL_CTX; null for plain HTTP
    int listen_ = -1;
    std::atomic<int> accepted_{0};
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> requests_;
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

}  // namespace UpdateTest
