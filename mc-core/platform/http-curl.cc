/*
 * Runs blocking HTTP requests with libcurl, one easy handle per call. A GET hands curl a Sink
 * through which the callbacks and http_get share state: the first body piece triggers the check of
 * the answer's head, later pieces are counted, held or passed on, and a progress callback watches
 * for silence. A callback that wants to stop records its reason in the Sink before aborting, and
 * http_get reads those marks after the transfer to word the failure. A POST shares only the setup
 * and drops its outcome.
 */
#include "mc-core/platform/http.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <mutex>

namespace qm::platform {
namespace {

// Concurrent first requests wait here until the one initialization is done; later calls pass
// straight through.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using Clock = std::chrono::steady_clock;

// The state of one GET. It borrows the handle, the request and the two callbacks, which stay valid
// because http_get does not return before the transfer has ended.
struct Sink {
  CURL* curl = nullptr;
  const HttpGetRequest* request = nullptr;
  std::string body;
  uint64_t received = 0;  // this answer's body so far, held or not
  bool head_seen = false;
  bool too_large = false;
  std::string refused;  // why the final answer's head was not taken
  const BodyFn* observe = nullptr;
  const ProgressFn* progress = nullptr;
  uint64_t before = 0;  // the bytes of the whole body before this answer's: a range's start
  std::optional<uint64_t> announced;
  // The stall rule: when a byte last came, and whether the rule ended the transfer.
  curl_off_t last_count = 0;
  Clock::time_point last_byte = Clock::now();
  bool stalled = false;
};

// Request -1 means the last one of a redirect chain, so a header of a redirect itself is not
// picked up. The value belongs to the handle and is copied out; a header that is absent gives an
// empty string.
std::string header_value(CURL* c, const char* name) {
  curl_header* h = nullptr;
  if (curl_easy_header(c, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h || !h->value) return "";
  return h->value;
}

long response_code(CURL* c) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// The final answer's head, seen with its body's first piece: a 206 must continue the range asked
// for, or the body is not read.
bool take_head(Sink& sink) {
  sink.head_seen = true;
  // The final answer's announced length (-1 when it has none): one allocation, no copies while
  // the body grows.
  curl_off_t announced = -1;
  curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  // For a 206 this length is the range's own, which is what the body will hold. A length above
  // max_body reserves nothing, so a server cannot cause a huge allocation by announcing one.
  if (sink.request->hold_body && announced > 0 && static_cast<uint64_t>(announced) <= sink.request->max_body)
    sink.body.reserve(static_cast<size_t>(announced));
  if (announced >= 0) sink.announced = static_cast<uint64_t>(announced);
  // A 200 to a range request carries the whole body, so `before` stays 0 and the length stands.
  if (response_code(sink.curl) == 206 && sink.request->range) {
    std::string content_range = header_value(sink.curl, "Content-Range");
    sink.refused = range_mismatch(*sink.request->range, content_range);
    if (!sink.refused.empty()) return false;
    // From here on positions count in the whole body. With a range from 1000 and a Content-Range
    // total of 5000, the announced 4000 becomes 5000; if the header gives no total, the request's
    // own is used.
    sink.before = sink.request->range->from;
    sink.announced = content_range_total(content_range);
    if (!sink.announced) sink.announced = sink.request->range->total;
  }
  return true;
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (!sink->head_seen && !take_head(*sink)) return 0;  // abort the transfer
  // Tested before the piece is kept or shown, so nothing beyond the limit gets out. With a
  // max_body of 100 and 90 received, 10 more bytes pass and 11 stop the transfer. Only this
  // answer's bytes count, not those before a range.
  if (sink->received + n > sink->request->max_body) {
    sink->too_large = true;
    return 0;
  }
  if (sink->request->hold_body) sink->body.append(data, n);
  if (sink->observe)
    (*sink->observe)(BodyPiece{sink->before + sink->received, sink->announced, std::string_view(data, n)});
  // Advanced between the two callbacks: the observer gets the offset where the piece starts,
  // progress the offset where it ends. With 1000 before, 200 received and a piece of 50, they see
  // 1200 and 1250.
  sink->received += n;
  if (sink->progress) (*sink->progress)(TransferProgress{sink->before + sink->received, sink->announced});
  return n;
}

// Called at least once a second while the transfer runs, bytes or not.
int check_stall(void* user, curl_off_t, curl_off_t now_count, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  auto now = Clock::now();
  // Any change of the count restarts the wait, a drop as well as a rise.
  if (now_count != sink->last_count) {
    sink->last_count = now_count;
    sink->last_byte = now;
    return 0;
  }
  // `stall` is set whenever this runs, since http_get installs the callback only then. With a
  // stall of 30 s and the last change seen at second 10, a call at second 39 goes on and one at 40
  // aborts.
  if (now - sink->last_byte < *sink->request->stall) return 0;
  sink->stalled = true;
  return 1;  // abort the transfer
}

// Aborts by our own callbacks would end up under `other`; http_get looks at the Sink's marks
// first, so for them this result is not used.
HttpGetFailure::Cause cause_of(CURLcode rc) {
  using Cause = HttpGetFailure::Cause;
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return Cause::refused;
    case CURLE_OPERATION_TIMEDOUT:
      return Cause::timed_out;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Cause::name_not_resolved;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return Cause::tls;
    case CURLE_HTTP_RETURNED_ERROR:
      return Cause::http_status;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return Cause::cut_short;
    default:
      return Cause::other;
  }
}

// Taking fewer bytes than offered makes curl end the transfer at the first piece of the body.
size_t discard_and_stop(char*, size_t, size_t, void*) { return 0; }

// Redirects and requests only over http and https.
void restrict_protocols(CURL* c) {
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
}

// A fragment names things for us (such as a digest) and is never part of the request.
std::string without_fragment(const std::string& url) { return url.substr(0, url.find('#')); }

}  // namespace

HttpGetResult http_get(const HttpGetRequest& request, const BodyFn& observe, const ProgressFn& progress) {
  global_init();
  HttpGetResult result;
  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  if (!c) {
    result.failure.description = "无法创建 HTTP 客户端";
    result.failure.cause = HttpGetFailure::Cause::own_words;
    return result;
  }
  Sink sink;
  sink.curl = c.get();
  sink.request = &request;
  // An empty function stays a null pointer, which is what collect tests before calling.
  if (observe) sink.observe = &observe;
  if (progress) sink.progress = &progress;
  char error[CURL_ERROR_SIZE] = {};
  std::string target = without_fragment(request.url);
  curl_easy_setopt(c.get(), CURLOPT_URL, target.c_str());
  restrict_protocols(c.get());
  curl_easy_setopt(c.get(), CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 5L);
  // Without a limit curl sets no bound on the whole transfer; only the stall rule, if given, can
  // then end a silent one.
  if (request.limit) curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit->count()));
  if (request.stall) {
    curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, check_stall);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &sink);
    // Curl calls the progress function only once this is switched off.
    curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
  }
  curl_slist* list = nullptr;
  if (request.range)
    for (const std::string& line : range_headers(*request.range)) list = curl_slist_append(list, line.c_str());
  // Curl keeps the pointer without copying the list, so the list must outlive the transfer.
  std::unique_ptr<curl_slist, CurlDeleter> owned(list);
  if (list) curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, list);
  // A status of 400 or above fails the transfer, so an error page does not reach collect as if it
  // were the body.
  curl_easy_setopt(c.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c.get(), CURLOPT_BUFFERSIZE, 128L * 1024);  // fewer, larger pieces of a large body
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, error);
  // Silence is counted from the start of the transfer, so the time spent connecting is part of it.
  sink.last_byte = Clock::now();
  CURLcode rc = curl_easy_perform(c.get());
  long status = response_code(c.get());
  result.status = static_cast<int>(status);
  // Filled in even when the transfer failed later: after a broken download the caller still gets
  // the validator and the total along with the bytes that came.
  if (status >= 200 && status < 300) {
    result.validator = range_validator(header_value(c.get(), "ETag"), header_value(c.get(), "Last-Modified"));
    result.continues_range = status == 206 && request.range && sink.refused.empty();
    result.total = sink.announced;  // for a 206 the whole body's length
    if (!sink.head_seen) {          // an empty body: no piece showed the head
      curl_off_t announced = -1;
      curl_easy_getinfo(c.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (announced >= 0) result.total = static_cast<uint64_t>(announced);
    }
  }
  result.body = std::move(sink.body);
  if (rc == CURLE_OK) {
    result.ok = true;
    return result;
  }
  std::string description = error[0] ? error : curl_easy_strerror(rc);
  const auto stage = status >= 200 && status < 300 ? HttpGetFailure::Stage::body  // the head arrived
                                                   : HttpGetFailure::Stage::request;
  using Cause = HttpGetFailure::Cause;
  // Curl reports our own aborts only as a generic write or callback error, so the marks in the
  // Sink are asked before its code.
  if (sink.too_large) {
    result.failure = {HttpGetFailure::Stage::body, "服务器的回答超过 " + std::to_string(request.max_body) + " 字节",
                      Cause::own_words};
  } else if (!sink.refused.empty()) {
    result.failure = {HttpGetFailure::Stage::body, sink.refused, Cause::own_words};
  } else if (sink.stalled) {
    result.failure = {stage, stalled_text(*request.stall), Cause::own_words};
  } else {
    result.failure = {stage, description, cause_of(rc)};
  }
  return result;
}

// Blocks until the transfer ends or the limit passes, then returns without telling whether it
// worked.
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
  // Curl reads the body from the caller's string without copying it; the explicit size lets it
  // contain zero bytes.
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  // Curl takes 0 as no limit at all, so a zero here would not mean giving up at once.
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, discard_and_stop);  // the answer is not read
  (void)curl_easy_perform(c.get());
}

}  // namespace qm::platform
