/*
 * Runs a small HTTP/1.1 server on a loopback port inside the test process, over TLS when given a
 * certificate and in plain text otherwise. The constructors open the listening socket and start an
 * acceptor thread, which starts one thread per connection. Such a thread reads one request, copies
 * the answer set for its path, sends it and closes the connection. The route table and the request
 * counts are shared under one mutex, so tests may change routes while the server runs. The stop
 * flag ends the waiting loops, and the destructor sets it before joining the threads.
 */
#include "HttpsTestServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace UpdateTest {

namespace {

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test server: ") + what);
}

// The certificate is its own issuer here, so it is passed in both roles. The "hash" key identifier
// is computed from its public key, which must therefore be set first. X509_add_ext stores a copy,
// hence the free.
void AddExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

const char* Reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

}  // namespace

TestCertificate TestCertificate::make(const std::string& folder, const std::string& name, const std::string& altNames) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    Check(key != nullptr, "key");
    X509* cert = X509_new();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), long(std::random_device{}() & 0x7fffffff));
    // Validity starts an hour back, so a slightly differing clock still accepts the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, subject);
    AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
    AddExtension(cert, NID_subject_alt_name, altNames.c_str());
    AddExtension(cert, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers every field and extension set above.
    Check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");
    TestCertificate out{folder + "/" + name + ".crt", folder + "/" + name + ".key"};
    FILE* f = std::fopen(out.certFile.c_str(), "w");
    Check(f && PEM_write_X509(f, cert) == 1, "write certificate");
    std::fclose(f);
    f = std::fopen(out.keyFile.c_str(), "w");
    Check(f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

HttpsTestServer::HttpsTestServer(const TestCertificate& certificate) {
    // OpenSSL writes to the socket without MSG_NOSIGNAL, so a client that hangs up early would
    // otherwise kill the whole test process.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    Check(ctx != nullptr, "context");
    Check(SSL_CTX_use_certificate_file(ctx, certificate.certFile.c_str(), SSL_FILETYPE_PEM) == 1, "certificate");
    Check(SSL_CTX_use_PrivateKey_file(ctx, certificate.keyFile.c_str(), SSL_FILETYPE_PEM) == 1, "key");
    ctx_ = ctx;
    listenOnLoopback();
}

HttpsTestServer::HttpsTestServer() {
    std::signal(SIGPIPE, SIG_IGN);
    listenOnLoopback();
}

void HttpsTestServer::listenOnLoopback() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(listen_ >= 0, "socket");
    // The port stays 0, so the kernel picks a free one and test processes running side by side
    // don't collide; getsockname then reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    Check(::listen(listen_, 16) == 0, "listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpsTestServer::~HttpsTestServer() {
    // The acceptor is joined first: it alone adds to connections_, so the vector no longer changes
    // while the loop below walks it.
    stop_ = true;
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listen_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void HttpsTestServer::route(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
}

void HttpsTestServer::redirect(const std::string& from, const std::string& to, int status) {
    Route r;
    r.status = status;
    r.body = "moved";
    r.headers.push_back({"Location", to});
    route(from, r);
}

// Counts requests for unknown paths too. The count rises before the answer is sent, so a client
// holding its answer finds its request counted.
int HttpsTestServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(path);
    return it == requests_.end() ? 0 : it->second;
}

void HttpsTestServer::acceptLoop() {
    while (!stop_) {
        pollfd p{listen_, POLLIN, 0};
        // The timeout bounds how long an idle acceptor takes to notice the stop.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted_;
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

// Waits in 50 ms slices to notice a stop. An error or hang-up on the socket also counts as ready;
// the caller's next read or write then meets it.
bool HttpsTestServer::ready(int fd, short events) const {
    while (!stop_) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, 50);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
    return false;
}

void HttpsTestServer::serve(int fd) {
    if (silent_) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::close(fd);
        return;
    }
    // The peer takes as long as it takes (a loaded machine): every read and write waits for
    // the socket, and only the server's stop ends the wait.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Null means plain text; the lambdas below capture it by reference and see the session made
    // later.
    SSL* ssl = nullptr;
    // Repeats a TLS call while it wants the socket; its last result.
    auto tls = [&](const std::function<int()>& call) {
        for (;;) {
            const int r = call();
            if (r > 0) return r;
            const int error = SSL_get_error(ssl, r);
            // The direction to wait for comes from the error, not from the call, since a TLS read
            // may need to write and the reverse.
            if (error == SSL_ERROR_WANT_READ ? !ready(fd, POLLIN) : error == SSL_ERROR_WANT_WRITE ? !ready(fd, POLLOUT) : true)
                return r;
        }
    };
    bool open = true;
    if (ctx_ != nullptr) {
        ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(ssl, fd);
        // After a failed handshake no request is read, and control falls through to the cleanup.
        open = tls([&] { return SSL_accept(ssl); }) == 1;
    }
    auto receive = [&](char* buffer, int size) {
        if (ssl) return tls([&] { return SSL_read(ssl, buffer, size); });
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, size_t(size), 0);
            if (n >= 0 || (errno != EAGAIN && errno != EINTR) || !ready(fd, POLLIN)) return int(n);
        }
    };
    auto send = [&](const char* data, size_t size) {
        while (size > 0) {
            if (ssl) {
                const int n = tls([&] { return SSL_write(ssl, data, int(size)); });
                if (n <= 0) return false;
                data += n;
                size -= size_t(n);
                continue;
            }
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && ((errno != EAGAIN && errno != EINTR) || !ready(fd, POLLOUT))) return false;
            if (n > 0) {
                data += n;
                size -= size_t(n);
            }
        }
        return true;
    };
    std::string request;
    // Stops at the blank line that ends the headers; a request body is not waited for.
    while (open && request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        char buffer[2048];
        const int n = receive(buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, size_t(n));
    }
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving the path "/a". A query string stays
    // part of the path, and the method is ignored.
    const size_t sp1 = request.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : request.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) {
        const std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
        // A copy, so the mutex is not held during a slow answer.
        Route route;
        {
            std::lock_guard lock(mutex_);
            ++requests_[path];
            auto it = routes_.find(path);
            if (it != routes_.end())
                route = it->second;
            else
                route = Route{404, "<html>not found</html>", {}, Route::Mode::Normal, 4096, {}};
        }
        std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " + Reason(route.status) + "\r\n";
        // Truncated announces twice the body: 100 bytes are sent under a length of 200. Without a
        // length, the close marks the end.
        if (route.mode != Route::Mode::NoLength)
            head += "Content-Length: " +
                    std::to_string(route.mode == Route::Mode::Truncated ? route.body.size() * 2 : route.body.size()) + "\r\n";
        for (const auto& [k, v] : route.headers) head += k + ": " + v + "\r\n";
        head += "Connection: close\r\n\r\n";
        bool ok = send(head.data(), head.size());
        size_t sent = 0;
        // Without a pause the body goes out in one step. A chunk of 0 is raised to 1 so the loop
        // advances.
        const size_t step = route.pause.count() > 0 ? std::max<size_t>(route.chunk, 1) : route.body.size();
        // Stalled sends half, 50 of 101 bytes, then holds the connection open until the stop.
        const size_t end = route.mode == Route::Mode::Stalled ? route.body.size() / 2 : route.body.size();
        while (ok && sent < end && !stop_) {
            const size_t n = std::min(step, end - sent);
            ok = send(route.body.data() + sent, n);
            sent += n;
            // The pause and the gate come after a step, so the first step is sent even while the
            // gate is shut.
            if (route.pause.count() > 0) std::this_thread::sleep_for(route.pause);
            while (route.gate && !*route.gate && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (route.mode == Route::Mode::Stalled)
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ssl) SSL_shutdown(ssl);
    }
    // SSL_set_fd leaves the descriptor with the caller, so it is closed separately.
    if (ssl) SSL_free(ssl);
    ::close(fd);
}

}  // namespace UpdateTest
