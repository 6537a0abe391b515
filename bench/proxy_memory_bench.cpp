// Memory of the local HTTPS proxy while browsers download large objects through it: 8 clients
// fetch a 256 MiB object at once over the proxy on 127.0.0.1:443 from an upstream on
// 127.0.0.2:443 (both in this process, in a private network namespace). Prints the process's
// resident memory before the downloads and its peak during them. The upstream sends from one
// fixed buffer and the clients count bytes without keeping them, so the growth is the proxy's.
// With "http2", the downloads are streams of one HTTP/2 connection instead of one connection
// each; with "http2" and "h2-upstream", the upstream speaks HTTP/2 as well (the proxy carries
// the downloads as streams of its upstream HTTP/2 connections).
//
//     proxy_memory_bench [downloads, default 8] [MiB each, default 256] [http1|http2] [h2-upstream]
//
// Needs root (private network namespace for port 443).

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "curl_client/curl_handles.h"
#include "endpoints/endpoint_selector.h"
#include "files/logger.h"
#include "platform/socket_control.h"
#include "proxy/proxy_server.h"
#include "tests/support/h2_test_server.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_folders.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kUpstreamAddress = "127.0.0.2";

// Resident memory of this process now, or its peak ("VmHWM"), in KiB.
long MemoryKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
    }
    return -1;
}

// Answers every request with `size` bytes taken again and again from one 64 KiB buffer.
class BigUpstream {
  public:
    BigUpstream(std::shared_ptr<asio::ssl::context> context, std::uint64_t size)
        : context(std::move(context)), size(size), acceptor(io), piece(65536, 'v') {
        const tcp::endpoint endpoint(asio::ip::make_address_v4(kUpstreamAddress), 443);
        acceptor.open(endpoint.protocol());
        acceptor.bind(endpoint);
        acceptor.listen(SOMAXCONN);
        acceptThread = std::thread([this] { AcceptLoop(); });
    }

    ~BigUpstream() {
        stopping = true;
        lumora::platform::InterruptSocket(acceptor);
        acceptThread.join();
        {
            std::lock_guard lock(mutex);
            for (auto& stream : streams) lumora::platform::InterruptSocket(stream->next_layer());
        }
        for (auto& thread : threads) thread.join();
    }

  private:
    void AcceptLoop() {
        while (!stopping) {
            tcp::socket socket(io);
            boost::system::error_code error;
            acceptor.accept(socket, error);
            if (error) continue;
            std::lock_guard lock(mutex);
            auto stream =
                std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *context);
            streams.push_back(stream);
            threads.emplace_back([this, stream] { Serve(*stream); });
        }
    }

    void Serve(asio::ssl::stream<tcp::socket>& stream) {
        try {
            stream.handshake(asio::ssl::stream_base::server);
            boost::beast::flat_buffer buffer;
            while (true) {
                http::request<http::string_body> request;
                http::read(stream, buffer, request);
                const std::string head =
                    "HTTP/1.1 200 OK\r\nContent-Type: video/webm\r\n"
                    "Content-Length: " +
                    std::to_string(size) + "\r\n\r\n";
                asio::write(stream, asio::buffer(head));
                for (std::uint64_t left = size; left > 0;) {
                    const std::size_t now = std::min<std::uint64_t>(left, piece.size());
                    asio::write(stream, asio::buffer(piece.data(), now));
                    left -= now;
                }
            }
        } catch (const std::exception&) {
            // Client gone or server stopping.
        }
    }

    std::shared_ptr<asio::ssl::context> context;
    std::uint64_t size;
    asio::io_context io;
    tcp::acceptor acceptor;
    const std::string piece;
    std::thread acceptThread;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::list<std::shared_ptr<asio::ssl::stream<tcp::socket>>> streams;
    std::list<std::thread> threads;
};

size_t CountBytes(char*, size_t size, size_t count, void* total) {
    *static_cast<std::uint64_t*>(total) += size * count;
    return size * count;
}

// One browser download through the proxy; returns the bytes received.
std::uint64_t Download(const std::string& bundle) {
    lumora::CurlHandle curl(curl_easy_init());
    lumora::CurlList pin(curl_slist_append(nullptr, "store.steampowered.com:443:127.0.0.1"));
    std::uint64_t total = 0;
    curl_easy_setopt(curl.get(), CURLOPT_URL, "https://store.steampowered.com/trailer.webm");
    curl_easy_setopt(curl.get(), CURLOPT_RESOLVE, pin.get());
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, bundle.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, CountBytes);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &total);
    const CURLcode result = curl_easy_perform(curl.get());
    if (result != CURLE_OK) std::fprintf(stderr, "download: %s\n", curl_easy_strerror(result));
    return total;
}

// All downloads at once as streams of one HTTP/2 connection, made by nghttp (Debian's
// nghttp2-client) in a process of its own, so that what the client buffers is not counted; the
// bytes received in all.
std::uint64_t DownloadOverHttp2(int downloads) {
    std::string command = "nghttp -w 24 -W 28 -H ':authority: store.steampowered.com'";
    for (int i = 0; i < downloads; ++i) {
        command += " https://127.0.0.1/trailer.webm?" + std::to_string(i);
    }
    // nghttp writes the bodies to its output; only their length is kept.
    command += " | wc -c";
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe) return 0;
    char text[64] = {};
    const std::size_t got = std::fread(text, 1, sizeof text - 1, pipe.get());
    text[got] = '\0';
    return std::strtoull(text, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
    if (!lumora::test::EnterPrivateNamespaces()) {
        std::fprintf(stderr, "proxy_memory_bench needs root (private network namespace)\n");
        return 1;
    }
    const int downloads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
    const std::uint64_t mebibytes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 256;
    const std::uint64_t size = mebibytes << 20;
    const bool http2 = argc > 3 && std::strcmp(argv[3], "http2") == 0;
    const bool h2Upstream = argc > 4 && std::strcmp(argv[4], "h2-upstream") == 0;
    curl_global_init(CURL_GLOBAL_ALL);
    int result = 0;
    try {
        lumora::test::TestFolders folders(true);
        lumora::test::TestCertificateAuthority ca;
        ca.WriteBundle(folders.AppDir());
        const std::string bundle = (folders.AppDir() / "cacert.pem").string();
        const lumora::AppConfig config = lumora::AppConfig::Load();
        lumora::Logger logger;
        lumora::EndpointSelector selector(config, logger);
        const lumora::DomainRule& store = config.GetDomain("store.steampowered.com");
        selector.ApplySuccessful(store, {{kUpstreamAddress, 0}});

        const std::string upstreamName = store.SniHost.empty() ? store.Host : store.SniHost;
        std::optional<BigUpstream> upstream;
        std::optional<lumora::test::H2TestServer> h2;
        if (h2Upstream) {
            h2.emplace(ca, std::vector<std::string>{upstreamName}, kUpstreamAddress);
            h2->SetHandler([size](const lumora::test::RecordedRequest&) {
                return lumora::test::H2Behaviour{.Generated = size};
            });
        } else {
            upstream.emplace(ca.ServerContext({upstreamName}), size);
        }
        lumora::ProxyServer proxy(config, selector, logger);
        proxy.Start(ca.ServerContext({"store.steampowered.com"}));
        // One small download first, so that lazily made state (TLS contexts, pools, threads'
        // arenas) is in the baseline.
        Download(bundle);

        const long before = MemoryKiB("VmRSS:");
        std::atomic<long> peak{before};
        std::atomic<bool> running{true};
        std::thread sampler([&] {
            while (running) {
                const long now = MemoryKiB("VmRSS:");
                if (now > peak) peak = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::uint64_t> received(downloads);
        long connections = downloads;
        std::uint64_t http2Total = 0;
        if (http2) {
            connections = 1;
            http2Total = DownloadOverHttp2(downloads);
        } else {
            std::vector<std::thread> clients;
            for (int i = 0; i < downloads; ++i) {
                clients.emplace_back([&, i] { received[i] = Download(bundle); });
            }
            for (auto& client : clients) client.join();
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        running = false;
        sampler.join();
        proxy.Stop();

        std::uint64_t total = 0;
        bool complete = true;
        for (const auto bytes : received) {
            total += bytes;
            complete = complete && bytes == size;
        }
        if (http2) {
            total = http2Total;
            complete = total == size * static_cast<std::uint64_t>(downloads);
        }
        std::printf(
            "%d downloads of %llu MiB at once through the proxy over %s (%ld connection%s)%s: %s, "
            "%.1f s, %.0f MB/s\n",
            downloads, static_cast<unsigned long long>(mebibytes), http2 ? "HTTP/2" : "HTTP/1.1",
            connections, connections == 1 ? "" : "s", h2Upstream ? ", HTTP/2 upstream" : "",
            complete ? "all complete" : "SOME INCOMPLETE", seconds, total / seconds / 1e6);
        std::printf("RSS before %.1f MiB, peak %.1f MiB, growth %.1f MiB\n", before / 1024.0,
                    peak / 1024.0, (peak - before) / 1024.0);
        if (!complete) result = 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "proxy_memory_bench: %s\n", error.what());
        result = 1;
    }
    curl_global_cleanup();
    return result;
}
