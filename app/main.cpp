// Process entry. Until the full entry exists it loads the configuration and prints a summary.
#include <curl/curl.h>

#include <cstdio>
#include <exception>

#include "config/app_config.h"

int main() {
    curl_global_init(CURL_GLOBAL_ALL);
    int exitCode = 0;
    try {
        const auto config = lumora::AppConfig::Load();
        std::printf("Vantro 加速器: %zu rules, %zu DNS providers, loaded from %s\n",
                    config.Domains.size(), config.DnsProviders.size(),
                    config.ApplicationDirectory.c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        exitCode = 1;
    }
    curl_global_cleanup();
    return exitCode;
}
