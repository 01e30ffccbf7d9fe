// The libcurl client against a one-shot HTTPS server on loopback with a certificate made here:
// verification stays on, redirects come back as the answer, and the request arrives as sent.

#include "Platform/Net/HttpClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

// A key and a self-signed certificate for 127.0.0.1, written as PEM for the client's trust file.
struct Credentials {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::string caFile;

    Credentials() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());
        caFile = (std::filesystem::temp_directory_path() / ("https-loopback-" + std::to_string(getpid()) + ".pem")).string();
        FILE* out = std::fopen(caFile.c_str(), "w");
        PEM_write_X509(out, cert);
        std::fclose(out);
    }
    ~Credentials() {
        std::remove(caFile.c_str());
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// Accepts connections on 127.0.0.1 until stopped and answers each request with `reply`. Records the
// raw requests.
class OneShotServer {
public:
    OneShotServer(const Credentials& credentials, std::string reply) : reply_(std::move(reply)) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, credentials.cert);
        SSL_CTX_use_PrivateKey(ctx_, credentials.key);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        listen(fd_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~OneShotServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(lock_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            const int client = accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            timeval limit{5, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, client);
            if (SSL_accept(ssl) == 1) {
                std::string request;
                char buffer[4096];
                // Headers, then as many body bytes as Content-Length says.
                for (;;) {
                    const int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0) break;
                    request.append(buffer, size_t(n));
                    const auto end = request.find("\r\n\r\n");
                    if (end == std::string::npos) continue;
                    size_t body = 0;
                    const auto at = request.find("Content-Length: ");
                    if (at != std::string::npos) body = std::stoul(request.substr(at + 16));
                    if (request.size() >= end + 4 + body) break;
                }
                {
                    std::lock_guard<std::mutex> lock(lock_);
                    requests_.push_back(request);
                }
                SSL_write(ssl, reply_.data(), int(reply_.size()));
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            close(client);
        }
    }

    std::string reply_;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> requests_;
};

HttpResult sendAndWait(HttpClient& client, HttpRequest request) {
    std::mutex lock;
    std::condition_variable done;
    std::optional<HttpResult> result;
    client.send(std::move(request), nullptr, [&](HttpResult r) {
        std::lock_guard<std::mutex> guard(lock);
        result = std::move(r);
        done.notify_all();
    });
    std::unique_lock<std::mutex> guard(lock);
    done.wait_for(guard, std::chrono::seconds(20), [&] { return result.has_value(); });
    return result.value_or(HttpResult{std::nullopt, "no answer in time", false});
}

}  // namespace

TEST(HttpsLoopback, ARedirectIsTheAnswerAndTheRequestArrivesAsSent) {
    Credentials credentials;
    OneShotServer server(credentials,
                         "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:1/elsewhere\r\nRetry-After: 7\r\n"
                         "Content-Length: 0\r\nConnection: close\r\n\r\n");
    HttpClient::Options options;
    options.caFile = credentials.caFile;
    auto client = HttpClient::create(options);
    HttpRequest request;
    request.url = server.url("/v2/report");
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer abc"}};
    const std::string body = "{\"id\":\"x\"}";
    request.body = Bytes(body.begin(), body.end());
    request.timeoutSeconds = 10;
    request.idleTimeoutSeconds = 5;
    const auto result = sendAndWait(*client, request);
    ASSERT_TRUE(result.response) << result.transportError;
    EXPECT_EQ(result.response->status, 302);
    EXPECT_EQ(result.response->header("location"), "https://127.0.0.1:1/elsewhere");
    EXPECT_EQ(result.response->header("Retry-After"), "7");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("POST /v2/report HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(requests[0].find("Authorization: Bearer abc\r\n"), std::string::npos);
    EXPECT_NE(requests[0].find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(requests[0].substr(requests[0].size() - body.size()), body);
}

TEST(HttpsLoopback, AnUntrustedCertificateEndsTheTransferWithoutAnAnswer) {
    Credentials credentials;
    OneShotServer server(credentials, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    auto client = HttpClient::create();  // the system's trust store does not know our certificate
    HttpRequest request;
    request.url = server.url("/v2/report");
    request.timeoutSeconds = 10;
    const auto result = sendAndWait(*client, request);
    EXPECT_FALSE(result.response);
    EXPECT_FALSE(result.transportError.empty());
    EXPECT_TRUE(server.requests().empty());
}
