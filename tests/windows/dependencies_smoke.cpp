// Checks that the Windows build's libraries work together in one executable: an Asio TLS server
// on 127.0.0.1 with a certificate made at run time, libcurl fetching from it over HTTPS and
// verifying against exactly that certificate (and refusing another one), the answer read with
// nlohmann-json, and an HTTP/2 client session of nghttp2. Exits 0 only when every check passed;
// each failure is named on standard error.
#include <curl/curl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "curl_client/curl_handles.h"
#include "platform/openssl_handles.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

using lumora::BioHandle;
using lumora::CurlHandle;
using lumora::EvpPkeyHandle;
using lumora::X509ExtensionHandle;
using lumora::X509Handle;

struct CurlGlobal {
    CurlGlobal() {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("curl_global_init failed");
    }
    ~CurlGlobal() { curl_global_cleanup(); }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
};
struct NgHttp2CallbacksDel {
    void operator()(nghttp2_session_callbacks* callbacks) const {
        nghttp2_session_callbacks_del(callbacks);
    }
};
using NgHttp2CallbacksHandle = std::unique_ptr<nghttp2_session_callbacks, NgHttp2CallbacksDel>;
struct NgHttp2SessionDel {
    void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};
using NgHttp2SessionHandle = std::unique_ptr<nghttp2_session, NgHttp2SessionDel>;

void Require(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(what);
}

std::string ToPem(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

struct Identity {
    std::string certificatePem;
    std::string keyPem;
};

// A self-signed P-256 certificate for the address 127.0.0.1, valid for an hour.
Identity MakeIdentity(const char* commonName) {
    EvpPkeyHandle key(EVP_EC_gen("P-256"));
    Require(key != nullptr, "EC key generation failed");
    X509Handle certificate(X509_new());
    Require(certificate != nullptr, "X509_new failed");
    Require(X509_set_version(certificate.get(), 2) == 1, "X509_set_version failed");
    Require(ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) == 1, "serial number");
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    Require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                       0) == 1,
            "subject name");
    Require(X509_set_issuer_name(certificate.get(), name) == 1, "issuer name");
    Require(X509_set_pubkey(certificate.get(), key.get()) == 1, "public key");
    X509V3_CTX context;
    X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    X509ExtensionHandle alternativeName(
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1"));
    Require(alternativeName != nullptr, "subject alternative name");
    Require(X509_add_ext(certificate.get(), alternativeName.get(), -1) == 1,
            "adding the alternative name");
    Require(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "signing the certificate");

    BioHandle certificateBio(BIO_new(BIO_s_mem()));
    BioHandle keyBio(BIO_new(BIO_s_mem()));
    Require(certificateBio && keyBio, "BIO_new failed");
    Require(PEM_write_bio_X509(certificateBio.get(), certificate.get()) == 1,
            "writing the certificate");
    Require(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                     nullptr) == 1,
            "writing the key");
    return {ToPem(certificateBio.get()), ToPem(keyBio.get())};
}

// Answers every HTTPS request with a JSON object naming the request line it received.
asio::awaitable<void> Serve(tcp::acceptor& acceptor, ssl::context& tls) {
    for (;;) {
        ssl::stream<tcp::socket> stream(co_await acceptor.async_accept(asio::use_awaitable), tls);
        try {
            co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
            std::string request;
            co_await asio::async_read_until(stream, asio::dynamic_buffer(request), "\r\n\r\n",
                                            asio::use_awaitable);
            const std::string body =
                nlohmann::json{{"requestLine", request.substr(0, request.find("\r\n"))}}.dump();
            const std::string response =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            co_await asio::async_write(stream, asio::buffer(response), asio::use_awaitable);
            boost::system::error_code ignored;
            co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
        } catch (const boost::system::system_error&) {
            // A client that refused the certificate ends the handshake; the next one is served.
        }
    }
}

size_t Append(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

struct Fetched {
    CURLcode result = CURLE_OK;
    long status = 0;
    std::string body;
};

Fetched Fetch(unsigned short port, const std::string& trustedPem) {
    CurlHandle curl(curl_easy_init());
    Require(curl != nullptr, "curl_easy_init failed");
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/smoke?check=1";
    curl_blob trusted{const_cast<char*>(trustedPem.data()), trustedPem.size(), CURL_BLOB_COPY};
    Fetched fetched;
    Require(curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str()) == CURLE_OK &&
                curl_easy_setopt(curl.get(), CURLOPT_CAINFO_BLOB, &trusted) == CURLE_OK &&
                curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*") == CURLE_OK &&
                curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 120L) == CURLE_OK &&
                curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Append) == CURLE_OK &&
                curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &fetched.body) == CURLE_OK,
            "setting the curl options");
    fetched.result = curl_easy_perform(curl.get());
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &fetched.status);
    return fetched;
}

void CheckHttps() {
    const Identity server = MakeIdentity("smoke server");
    const Identity stranger = MakeIdentity("smoke stranger");

    asio::io_context io;
    ssl::context tls(ssl::context::tls_server);
    tls.use_certificate_chain(asio::buffer(server.certificatePem));
    tls.use_private_key(asio::buffer(server.keyPem), ssl::context::pem);
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const unsigned short port = acceptor.local_endpoint().port();
    asio::co_spawn(io, Serve(acceptor, tls), asio::detached);
    std::thread serving([&io] { io.run(); });
    struct StopServing {
        asio::io_context& io;
        std::thread& serving;
        ~StopServing() {
            io.stop();
            serving.join();
        }
    } stopServing{io, serving};

    const Fetched verified = Fetch(port, server.certificatePem);
    if (verified.result != CURLE_OK) {
        throw std::runtime_error(
            std::string("HTTPS fetch with the server's certificate trusted failed: ") +
            curl_easy_strerror(verified.result));
    }
    Require(verified.status == 200, "HTTPS fetch: status is not 200");
    const auto answer = nlohmann::json::parse(verified.body);
    Require(answer.at("requestLine") == "GET /smoke?check=1 HTTP/1.1",
            "HTTPS fetch: the server saw another request");

    const Fetched refused = Fetch(port, stranger.certificatePem);
    Require(
        refused.result == CURLE_PEER_FAILED_VERIFICATION,
        "HTTPS fetch trusting another certificate was not refused for the server's certificate");
}

// The settings a client session sends, as a server session of the same library reads them.
void CheckHttp2Session() {
    nghttp2_session_callbacks* rawCallbacks = nullptr;
    Require(nghttp2_session_callbacks_new(&rawCallbacks) == 0,
            "nghttp2_session_callbacks_new failed");
    NgHttp2CallbacksHandle callbacks(rawCallbacks);
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks.get(), [](nghttp2_session*, const nghttp2_frame* frame, void* received) -> int {
            if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
                for (std::size_t i = 0; i < frame->settings.niv; ++i) {
                    if (frame->settings.iv[i].settings_id ==
                        NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) {
                        *static_cast<uint32_t*>(received) = frame->settings.iv[i].value;
                    }
                }
            }
            return 0;
        });

    nghttp2_session* rawClient = nullptr;
    Require(nghttp2_session_client_new(&rawClient, callbacks.get(), nullptr) == 0,
            "nghttp2_session_client_new failed");
    NgHttp2SessionHandle client(rawClient);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 77}};
    Require(nghttp2_submit_settings(client.get(), NGHTTP2_FLAG_NONE, settings, 1) == 0,
            "nghttp2_submit_settings failed");
    std::string wire;
    for (;;) {
        const uint8_t* data = nullptr;
        const auto size = nghttp2_session_mem_send(client.get(), &data);
        Require(size >= 0, "nghttp2_session_mem_send failed");
        if (size == 0) break;
        wire.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    Require(wire.starts_with(NGHTTP2_CLIENT_MAGIC),
            "the client session did not start with the connection preface");

    uint32_t received = 0;
    nghttp2_session* rawServer = nullptr;
    Require(nghttp2_session_server_new(&rawServer, callbacks.get(), &received) == 0,
            "nghttp2_session_server_new failed");
    NgHttp2SessionHandle server(rawServer);
    const auto consumed = nghttp2_session_mem_recv(
        server.get(), reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
    Require(consumed >= 0 && static_cast<std::size_t>(consumed) == wire.size(),
            "the server session refused the client's preface");
    Require(received == 77, "the server session did not read the client's settings");
}

}  // namespace

int main() {
    int failures = 0;
    const auto check = [&failures](const char* name, void (*run)()) {
        try {
            run();
            std::printf("ok: %s\n", name);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "FAILED: %s: %s\n", name, error.what());
            ++failures;
        }
    };
    try {
        CurlGlobal curlGlobal;
        check("Asio TLS server and libcurl over HTTPS", CheckHttps);
        check("nghttp2 client and server sessions", CheckHttp2Session);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "FAILED: %s\n", error.what());
        ++failures;
    }
    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}
