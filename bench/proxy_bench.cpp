// Load on the local HTTPS proxy, driven by wrk: 64 keep-alive browser connections fetching a
// 1 KB and a 60 KB object, and 64 connections that open a new TLS connection for every request
// ("Connection: close"). The upstream is a small keep-alive HTTPS server on 127.0.0.2:443; the
// proxy listens on 127.0.0.1:443 with the shipped rules, exactly as in production (including
// its per-request log lines). A direct run against the upstream gives the baseline.
//
//     proxy_bench [seconds per run, default 10] [only runs whose name contains this text]
//
// Needs root (private network namespace for port 443) and wrk on the PATH. wrk does not check
// certificates; it sends the store host's name in the Host field.

#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "endpoints/endpoint_selector.h"
#include "files/logger.h"
#include "platform/socket_control.h"
#include "proxy/proxy_server.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_folders.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kUpstreamAddress = "127.0.0.2";

// A keep-alive HTTPS/1.1 server answering "/1k" and "/60k" with bodies of that size, one thread
// per connection. It records nothing, so it costs as little as possible.
class Upstream {
  public:
    Upstream(std::shared_ptr<asio::ssl::context> context, const char* address)
        : context(std::move(context)), acceptor(io) {
        const tcp::endpoint endpoint(asio::ip::make_address_v4(address), 443);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(SOMAXCONN);
        acceptThread = std::thread([this] { AcceptLoop(); });
    }

    ~Upstream() {
        stopping = true;
        lumora::platform::InterruptSocket(acceptor);
        acceptThread.join();
        {
            std::lock_guard lock(mutex);
            for (auto& worker : workers)
                lumora::platform::InterruptSocket(worker.stream->next_layer());
        }
        for (auto& worker : workers) worker.thread.join();
    }

  private:
    struct Worker {
        std::shared_ptr<asio::ssl::stream<tcp::socket>> stream;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void AcceptLoop() {
        while (!stopping) {
            tcp::socket socket(io);
            boost::system::error_code error;
            acceptor.accept(socket, error);
            if (error) continue;
            socket.set_option(tcp::no_delay(true), error);
            std::lock_guard lock(mutex);
            // Join finished connection threads so that a run of short connections does not
            // pile them up.
            for (auto it = workers.begin(); it != workers.end();) {
                if (it->done) {
                    it->thread.join();
                    it = workers.erase(it);
                } else {
                    ++it;
                }
            }
            Worker& worker = workers.emplace_back();
            worker.stream =
                std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *context);
            worker.thread = std::thread([this, &worker] {
                Serve(*worker.stream);
                worker.done = true;
            });
        }
    }

    void Serve(asio::ssl::stream<tcp::socket>& stream) {
        try {
            stream.handshake(asio::ssl::stream_base::server);
            boost::beast::flat_buffer buffer;
            while (true) {
                http::request<http::string_body> request;
                http::read(stream, buffer, request);
                http::response<http::string_body> response{http::status::ok, 11};
                response.set(http::field::content_type, "application/octet-stream");
                response.set(http::field::cache_control, "max-age=3600");
                response.body().assign(request.target() == "/60k" ? 60 * 1024 : 1024, 'x');
                response.keep_alive(request.keep_alive());
                response.prepare_payload();
                http::write(stream, response);
                if (!request.keep_alive()) break;
            }
        } catch (const std::exception&) {
            // Client gone or server stopping.
        }
    }

    std::shared_ptr<asio::ssl::context> context;
    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread acceptThread;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::list<Worker> workers;
};

// Runs the program with the argument vector (no shell) and returns what it printed.
std::string Capture(const std::vector<std::string>& arguments) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string output;
    if (spawned == 0) {
        char chunk[4096];
        ssize_t received;
        while ((received = ::read(pipeFds[0], chunk, sizeof chunk)) > 0)
            output.append(chunk, received);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    ::close(pipeFds[0]);
    if (spawned != 0) throw std::runtime_error("cannot run " + arguments[0]);
    return output;
}

// The value after `label` on its line of wrk's output ("-" when absent).
std::string Field(const std::string& output, const std::string& label) {
    const auto start = output.find(label);
    if (start == std::string::npos) return "-";
    auto from = output.find_first_not_of(" \t", start + label.size());
    const auto end = output.find('\n', from);
    return output.substr(from, end - from);
}

struct Row {
    std::string name;
    std::string output;
};

std::string onlyRuns;

void Load(std::vector<Row>& rows, const std::string& name, const std::string& url, int seconds,
          bool closeEach) {
    if (name.find(onlyRuns) == std::string::npos) return;
    std::vector<std::string> arguments = {"wrk",
                                          "-t2",
                                          "-c64",
                                          "-d" + std::to_string(seconds) + "s",
                                          "--latency",
                                          "-H",
                                          "Host: store.steampowered.com"};
    if (closeEach) {
        arguments.push_back("-H");
        arguments.push_back("Connection: close");
    }
    arguments.push_back(url);
    Row row{name, Capture(arguments)};
    std::printf("==== %s\n%s\n", name.c_str(), row.output.c_str());
    std::fflush(stdout);
    rows.push_back(std::move(row));
}

}  // namespace

int main(int argc, char** argv) {
    if (!lumora::test::EnterPrivateNamespaces()) {
        std::fprintf(stderr, "proxy_bench needs root (private network namespace)\n");
        return 1;
    }
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    if (argc > 2) onlyRuns = argv[2];
    curl_global_init(CURL_GLOBAL_ALL);
    int result = 0;
    try {
        lumora::test::TestFolders folders(true);
        lumora::test::TestCertificateAuthority ca;
        ca.WriteBundle(folders.AppDir());
        const lumora::AppConfig config = lumora::AppConfig::Load();
        lumora::Logger logger;
        lumora::EndpointSelector selector(config, logger);
        const lumora::DomainRule& store = config.GetDomain("store.steampowered.com");
        selector.ApplySuccessful(store, {{kUpstreamAddress, 0}});

        std::vector<Row> rows;
        {
            Upstream upstream(ca.ServerContext({store.SniHost.empty() ? store.Host : store.SniHost,
                                                "store.steampowered.com"}),
                              kUpstreamAddress);
            lumora::ProxyServer proxy(config, selector, logger);
            proxy.Start(ca.ServerContext({"store.steampowered.com"}));

            Load(rows, "direct upstream, keep-alive, 1 KB", "https://127.0.0.2:443/1k", seconds,
                 false);
            Load(rows, "direct upstream, keep-alive, 60 KB", "https://127.0.0.2:443/60k", seconds,
                 false);
            Load(rows, "direct upstream, new connection per request, 1 KB",
                 "https://127.0.0.2:443/1k", seconds, true);
            Load(rows, "proxy, keep-alive, 1 KB", "https://127.0.0.1:443/1k", seconds, false);
            Load(rows, "proxy, keep-alive, 60 KB", "https://127.0.0.1:443/60k", seconds, false);
            Load(rows, "proxy, new connection per request, 1 KB", "https://127.0.0.1:443/1k",
                 seconds, true);
            proxy.Stop();
        }

        std::printf("%-52s %12s %10s %10s %10s %10s %12s\n", "run (64 connections, 2 threads)",
                    "requests/s", "p50", "p75", "p90", "p99", "transfer/s");
        for (const auto& row : rows) {
            std::printf("%-52s %12s %10s %10s %10s %10s %12s\n", row.name.c_str(),
                        Field(row.output, "Requests/sec:").c_str(),
                        Field(row.output, " 50%").c_str(), Field(row.output, " 75%").c_str(),
                        Field(row.output, " 90%").c_str(), Field(row.output, " 99%").c_str(),
                        Field(row.output, "Transfer/sec:").c_str());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "proxy_bench: %s\n", error.what());
        result = 1;
    }
    curl_global_cleanup();
    return result;
}
