#include "platform/http.h"

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <mutex>

namespace qm::platform {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  CURL* curl = nullptr;
  std::string body;
  size_t max = 0;
  bool too_large = false;
  const std::function<void(std::string_view)>* observe = nullptr;
  const ProgressFn* progress = nullptr;
  std::optional<uint64_t> announced;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->body.empty()) {
    // The final answer's announced length (-1 when it has none): one allocation, no copies
    // while the body grows.
    curl_off_t announced = -1;
    curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0 && static_cast<uint64_t>(announced) <= sink->max) sink->body.reserve(static_cast<size_t>(announced));
    if (announced >= 0) sink->announced = static_cast<uint64_t>(announced);
  }
  if (sink->body.size() + n > sink->max) {
    sink->too_large = true;
    return 0;  // abort the transfer
  }
  sink->body.append(data, n);
  if (sink->observe) (*sink->observe)(std::string_view(data, n));
  if (sink->progress) (*sink->progress)(TransferProgress{sink->body.size(), sink->announced});
  return n;
}

size_t discard_and_stop(char*, size_t, size_t, void*) { return 0; }

// Redirects and requests only over http and https.
void restrict_protocols(CURL* c) {
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
}

// A fragment names things for us (such as a digest) and is never part of the request.
std::string without_fragment(const std::string& url) { return url.substr(0, url.find('#')); }

}  // namespace

HttpGetResult http_get(const std::string& url, const std::string& user_agent, std::chrono::milliseconds limit,
                       size_t max_body, const std::function<void(std::string_view)>& observe,
                       const ProgressFn& progress) {
  global_init();
  HttpGetResult result;
  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  if (!c) {
    result.failure.description = "cannot create an HTTP client";
    return result;
  }
  Sink sink;
  sink.curl = c.get();
  sink.max = max_body;
  if (observe) sink.observe = &observe;
  if (progress) sink.progress = &progress;
  char error[CURL_ERROR_SIZE] = {};
  std::string target = without_fragment(url);
  curl_easy_setopt(c.get(), CURLOPT_URL, target.c_str());
  restrict_protocols(c.get());
  curl_easy_setopt(c.get(), CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c.get(), CURLOPT_BUFFERSIZE, 512L * 1024);  // fewer, larger pieces of a large body
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(c.get());
  if (rc == CURLE_OK) {
    result.ok = true;
    result.body = std::move(sink.body);
    return result;
  }
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  std::string description = error[0] ? error : curl_easy_strerror(rc);
  if (sink.too_large) {
    result.failure = {HttpGetFailure::Stage::body,
                      "the response is larger than " + std::to_string(max_body) + " bytes"};
  } else if (status >= 200 && status < 300) {
    // The final answer's head arrived: what failed was reading its body.
    result.failure = {HttpGetFailure::Stage::body, description};
  } else {
    result.failure = {HttpGetFailure::Stage::request, description};
  }
  return result;
}

void http_post_and_forget(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                          std::chrono::milliseconds limit) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  if (!c) return;
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  std::unique_ptr<curl_slist, CurlDeleter> owned(list);
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  restrict_protocols(c.get());
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, discard_and_stop);  // the answer is not read
  (void)curl_easy_perform(c.get());
}

}  // namespace qm::platform
