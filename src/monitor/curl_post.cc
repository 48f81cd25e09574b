// Webhook transport over libcurl.

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "monitor/notify.h"

namespace pelrin::monitor {
namespace {

// The reply body is not needed: read it and drop it, so memory stays flat.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

// Sends one POST and waits for the reply; a 2xx status is the only success. Past the null check
// the code runs straight down to the two frees, so a new return in between would leak the handle
// and the header list.
base::Status curlPost(const Post& p) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* c = curl_easy_init();
    if (!c) return base::fail("webhook: cannot start a request");
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Content-Type: " + p.ContentType).c_str());
    if (!p.Token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + p.Token).c_str());
    // An empty value removes the header libcurl would add by itself, so a larger body goes out
    // without first waiting for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_URL, p.URL.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed: a 302 comes back as the final status and fails the range check
    // below.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 15L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer, so p.Body has to stay alive and unchanged until the transfer
    // ends; the explicit size lets it hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, p.Body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(p.Body.size()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "pelrind");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) return base::fail(fmt::format("webhook: {}", errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    if (status < 200 || status > 299) return base::fail(fmt::format("webhook: HTTP {}", status));
    return {};
}

}  // namespace pelrin::monitor
