#include "shells/browser/browser_shell.h"

#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "shells/shared/bridge.h"
#include "shells/shared/page.h"
#include "shells/browser/page_file.h"
#include "mc-core/platform/notice.h"
#include "shells/browser/page_window.h"
#include "mc-core/platform/thread.h"
#include "shells/loopback/request_guard.h"
#include "shells/shared/single_instance.h"

namespace qm {
namespace {

// Asked to end (the installer replaces the program): the answer goes out first, then the
// process ends as after its last page, and its frpc goes on.
void end_soon() {
  auto end = [] {
    remove_page_file();
    std::_Exit(0);
  };
  try {
    platform::start_detached_thread([end] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      end();
    });
  } catch (const std::system_error&) {
    end();
  }
}

// The browser's transport, over loopback HTTP. The run's secret is the page address's
// fragment, and it never leaves the page: a program that took the port after this one ended
// would learn it. Each request carries a fresh nonce signed with the secret, and the page
// believes an answer only with the proof of that nonce and the answer's body under the secret
// (request_guard.h). An answer without it, or an event stream that cannot be opened again, means
// the program has ended: the page stops and says so, and sends nothing more. Events arrive as
// server-sent events on one streamed response, read with fetch (EventSource cannot send a
// header). The page's own script copies a text, with the browser's clipboard.
constexpr const char* kBrowserTransport = R"JS(function (emit, first) {
  var secret = location.hash.slice(1);
  var stopped = false, stoppedWhy = '';
  var kEnded = 'quillmarsh MC 已经退出，这个页面不再可用。请重新启动 quillmarsh MC（在开始菜单或应用列表里打开它），' +
    '它会打开一个新的控制页；这个页面可以关掉了。';
  // What an unproven refusal says: this page's secret is not the one of the program there now.
  var kExpired = '这个页面的地址不完整或已过期，请重新启动 quillmarsh MC';
  function unproven(response) { return response.status === 403 ? kExpired : kEnded; }
  // Event streams in a row that could not be opened: the program is gone.
  var kMaxStreamFailures = 3, streamFailures = 0;

  var encoder = new TextEncoder();
  var subtle = window.crypto && window.crypto.subtle;
  var key = !secret ? Promise.reject(kExpired)
    : subtle ? subtle.importKey('raw', encoder.encode(secret), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign'])
    : Promise.reject('这个浏览器无法校验 quillmarsh MC 的回答（没有 Web Crypto），请换用新版的浏览器');
  key.catch(function (why) { ended(typeof why === 'string' ? why : kExpired); });
  function hex(bytes) {
    var out = '';
    new Uint8Array(bytes).forEach(function (b) { out += (b < 16 ? '0' : '') + b.toString(16); });
    return out;
  }
  function mac(bytes) {
    return key.then(function (k) { return subtle.sign('HMAC', k, bytes); }).then(hex);
  }
  function joined(text, bytes) {
    var head = encoder.encode(text), all = new Uint8Array(head.length + bytes.byteLength);
    all.set(head);
    all.set(new Uint8Array(bytes), head.length);
    return all;
  }
  // A fresh nonce and the headers that carry it, signed.
  function signed(headers) {
    var n = new Uint8Array(16);
    crypto.getRandomValues(n);
    var nonce = hex(n);
    return mac(encoder.encode('quillmarsh-request:' + nonce)).then(function (signature) {
      headers['X-Quillmarsh-Nonce'] = nonce;
      headers['X-Quillmarsh-Signature'] = signature;
      return nonce;
    });
  }
  // Resolves when `response` (with its body's bytes) is the program's own answer to `nonce`.
  function proven(response, nonce, bytes) {
    var given = response.headers.get('X-Quillmarsh-Proof') || '';
    return mac(joined('quillmarsh-answer:' + nonce + '\n', bytes)).then(function (expected) {
      if (given !== expected) throw 'unproven';
    });
  }

  // A page with its first look sends nothing until that look is drawn: the answers and the
  // event stream would come in while the browser draws its first frame and hold it up, and they
  // bring nothing the look lacks. A task queued from the frame's requestAnimationFrame runs once
  // the frame is drawn. A hidden page draws no frames: it asks at once, or when it is hidden.
  var drawn = new Promise(function (resolve) {
    if (!first || document.hidden) return resolve();
    requestAnimationFrame(function () { setTimeout(resolve, 0); });
    document.addEventListener('visibilitychange', resolve);
  });

  function post(message) {
    var body = JSON.stringify(message);
    return drawn.then(function () { return send(body); });
  }

  function send(body) {
    if (stopped) return Promise.reject(stoppedWhy);
    var headers = { 'Content-Type': 'application/json' }, nonce;
    return signed(headers).then(function (n) {
      nonce = n;
      return fetch('/call', {
        method: 'POST', cache: 'no-store', credentials: 'omit', redirect: 'error', headers: headers, body: body
      }).catch(function () { throw '连不上 quillmarsh MC，它可能已经退出'; });
    }).then(function (response) {
      return response.arrayBuffer().then(function (bytes) {
        return proven(response, nonce, bytes).then(function () {
          var answer = null;
          try { answer = JSON.parse(new TextDecoder().decode(bytes)); } catch (e) {}
          if (answer && typeof answer.ok === 'boolean') return answer;
          throw 'quillmarsh MC 的回答无法读取（HTTP ' + response.status + '）';
        }, function () {
          ended(unproven(response));
          throw unproven(response);
        });
      });
    });
  }

  // A full-page note in place of the page, after which it sends nothing.
  function cover(id, text) {
    stopped = true;
    stoppedWhy = text;
    if (document.getElementById(id)) return;
    var note = document.createElement('div');
    note.id = id;
    note.textContent = text;
    note.style.cssText = 'position:fixed;inset:0;display:flex;align-items:center;justify-content:center;' +
      'padding:24px;text-align:center;background:#0f1410;color:#eaf0e8;font-size:16px;';
    document.body.appendChild(note);
  }
  // A newer page of the program took this one's place.
  function replaced() { cover('replaced', 'quillmarsh MC 已在新的页面里打开，这个页面可以关掉了。'); }
  // The program that served this page has ended (whatever answers on its port now is not it).
  function ended(text) { if (!stopped) cover('ended', text || kEnded); }

  function dispatch(block) {
    var event = 'message', data = [];
    block.split('\n').forEach(function (line) {
      if (line.indexOf('event:') === 0) event = line.slice(6).trim();
      else if (line.indexOf('data:') === 0) data.push(line.slice(5).replace(/^ /, ''));
    });
    if (event === 'replaced') return replaced();
    if (event === 'ended') return ended();
    if (data.length === 0) return;
    var payload;
    try { payload = JSON.parse(data.join('\n')); } catch (e) { return; }
    emit(event, payload);
  }

  function listenForEvents() {
    if (stopped) return;
    var headers = {}, nonce;
    signed(headers).then(function (n) {
      nonce = n;
      return fetch('/events', { cache: 'no-store', credentials: 'omit', redirect: 'error', headers: headers })
        .catch(function (e) {
          if (++streamFailures >= kMaxStreamFailures) ended(kEnded);
          throw e;
        });
    }).then(function (response) {
      // The stream's proof comes with its head: nothing of it is read before.
      return proven(response, nonce, new ArrayBuffer(0)).then(function () {
        streamFailures = 0;
        if (!response.ok || !response.body) return;
        var reader = response.body.getReader(), decoder = new TextDecoder(), buffer = '';
        function pump() {
          return reader.read().then(function (part) {
            if (part.done || stopped) return;
            buffer += decoder.decode(part.value, { stream: true });
            for (var at; (at = buffer.indexOf('\n\n')) >= 0;) {
              var block = buffer.slice(0, at);
              buffer = buffer.slice(at + 2);
              dispatch(block);
            }
            return pump();
          });
        }
        return pump();
      }, function () { ended(unproven(response)); });
    }).catch(function () {}).then(function () {
      if (!stopped) setTimeout(listenForEvents, 1000);
    });
  }

  function copyText(text) {
    function byHand() {
      var area = document.createElement('textarea');
      area.value = text;
      area.setAttribute('readonly', '');
      area.style.position = 'fixed';
      area.style.opacity = '0';
      document.body.appendChild(area);
      area.select();
      try { document.execCommand('copy'); } catch (e) {}
      area.remove();
    }
    if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).catch(byHand);
    else byHand();
  }

  // A page that came by the page file's form stays a plain GET of its address from here on: a
  // reload asks nobody to send the form again (and the page then asks for what it shows). Both
  // wait until the page's own script has run, and its first look is drawn.
  function start() {
    drawn.then(function () {
      setTimeout(function () {
        try { history.replaceState(null, '', location.href); } catch (e) {}
        listenForEvents();
      }, 0);
    });
  }

  return { post: post, copy: copyText, start: start };
})JS";

// A browser holds at most six connections to one host; each page keeps one open for its
// events. Beyond this many pages the oldest is told that a newer one took its place, so the
// newest pages always have room for their calls.
constexpr size_t kMaxPages = 4;
// Events a page that does not read may fall behind by; older ones are dropped (each status
// replaces the one before).
constexpr size_t kMaxQueuedEvents = 64;
// A page that went away is noticed at the next write: the stream says something this often.
constexpr auto kKeepAlive = std::chrono::seconds(1);
// The most the end waits for the pages to have been told that the program ends.
constexpr auto kTellPagesEndedWait = std::chrono::milliseconds(1000);

constexpr const char* kScriptTag = "<script>";

}  // namespace

BrowserShell::BrowserShell(InstanceLock* lock, LifetimeTimes times) : lock_(lock), lifetime_(times) {}

std::string BrowserShell::page_with_transport(std::string_view page, std::string_view nonce, std::string_view first) {
  const std::string tag = "<script nonce=\"" + std::string(nonce) + "\">";
  std::string out;
  size_t at = 0;
  bool first_script = true;
  for (size_t found; (found = page.find(kScriptTag, at)) != std::string_view::npos;
       at = found + std::strlen(kScriptTag)) {
    out.append(page.substr(at, found - at));
    if (first_script) out += tag + bridge_script(kBrowserTransport, first) + "</script>\n";
    first_script = false;
    out += tag;
  }
  out.append(page.substr(at));
  return out;
}

std::string BrowserShell::page_policy(std::string_view nonce) {
  return "default-src 'none'; script-src 'nonce-" + std::string(nonce) +
         "'; style-src 'unsafe-inline'; img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

std::string BrowserShell::event_text(std::string_view event, std::string_view payload_json) {
  std::string out = "event: " + std::string(event) + "\n";
  // A payload is compact JSON, one line; a line break would start a field of its own.
  size_t at = 0;
  for (size_t nl; (nl = payload_json.find('\n', at)) != std::string_view::npos; at = nl + 1)
    out += "data: " + std::string(payload_json.substr(at, nl - at)) + "\n";
  out += "data: " + std::string(payload_json.substr(at)) + "\n\n";
  return out;
}

HttpReply BrowserShell::answer_call(std::string_view body) {
  // The server's worker waits; the command runs where the window's commands run.
  auto answer = std::make_shared<std::promise<std::string>>();
  std::future<std::string> envelope = answer->get_future();
  answer_bridge_message(body, *runner_, nullptr, [answer](std::string text) { answer->set_value(std::move(text)); });
  return HttpReply{200, "application/json", envelope.get()};
}

std::variant<EventStream, HttpReply> BrowserShell::open_stream() {
  auto stream = std::make_shared<Stream>();
  {
    std::lock_guard hold(streams_lock_);
    size_t live = 0;
    for (auto& s : streams_) live += s->replaced ? 0 : 1;
    for (auto it = streams_.begin(); live >= kMaxPages && it != streams_.end(); ++it) {
      if ((*it)->replaced) continue;
      (*it)->replaced = true;
      --live;
    }
    streams_.push_back(stream);
  }
  streams_changed_.notify_all();
  lifetime_.page_connected();
  return EventStream{[this, stream](std::string& bytes) { return next_bytes(stream, bytes); },
                     [this, stream] { stream_ended(stream); }};
}

bool BrowserShell::next_bytes(const std::shared_ptr<Stream>& stream, std::string& bytes) {
  std::unique_lock hold(streams_lock_);
  streams_changed_.wait_for(hold, kKeepAlive, [&] { return !stream->queue.empty() || stream->replaced || ending_; });
  if (stream->replaced || ending_) {
    if (stream->told) return false;
    stream->told = true;
    bytes = event_text(stream->replaced ? "replaced" : "ended", "null");
    return true;
  }
  if (stream->queue.empty()) {
    bytes = ":\n\n";  // a comment: nothing for the page, but a write that fails once it is gone
    return true;
  }
  for (; !stream->queue.empty(); stream->queue.pop_front()) bytes += stream->queue.front();
  return true;
}

void BrowserShell::stream_ended(const std::shared_ptr<Stream>& stream) {
  {
    std::lock_guard hold(streams_lock_);
    streams_.remove(stream);
  }
  streams_changed_.notify_all();
  lifetime_.page_gone();
}

void BrowserShell::emit_status(const RunStatus& status) {
  const StatusGlance glance = glance_at_status(status);
  lifetime_.set_hosting(glance.enabled);
  {
    std::lock_guard hold(tray_lock_);
    glance_ = glance;
    if (tray_) tray_->show(tray_look(glance));
  }
  emit("status", encode_status(status));
}

void BrowserShell::tell_pages_ended() {
  std::unique_lock hold(streams_lock_);
  ending_ = true;
  streams_changed_.notify_all();
  // A stream ends once its page has been sent the news.
  streams_changed_.wait_for(hold, kTellPagesEndedWait, [&] { return streams_.empty(); });
}

void BrowserShell::emit(std::string_view event, std::string_view payload_json) {
  newest_.note(event, payload_json);
  std::string text = event_text(event, payload_json);
  {
    std::lock_guard hold(streams_lock_);
    for (auto& stream : streams_) {
      if (stream->queue.size() >= kMaxQueuedEvents) stream->queue.pop_front();
      stream->queue.push_back(text);
    }
  }
  streams_changed_.notify_all();
}

void BrowserShell::tray_command(platform::TrayCommand command) {
  switch (command) {
    case platform::TrayCommand::open_page:
      if (Status opened = open_page_in_browser(address_); !opened)
        platform::tell_player("无法打开控制页（" + opened.error().message + "）");
      return;
    case platform::TrayCommand::toggle_hosting: {
      bool on;
      {
        std::lock_guard hold(tray_lock_);
        on = !glance_.enabled;
      }
      // As the page's main button does; a refusal (no token yet, say) is told. The switch's new
      // position counts from its answer on: the status that tells it may come later, and the
      // next click must not switch the same way again.
      runner_->submit("set_enabled", {{"on", on}}, [this, on](Result<nlohmann::ordered_json> answer) {
        if (!answer) return platform::tell_player(answer.error().message);
        lifetime_.set_hosting(on);
        std::lock_guard hold(tray_lock_);
        glance_.enabled = on;
        if (tray_) tray_->show(tray_look(glance_));
      });
      return;
    }
    case platform::TrayCommand::quit:
      lifetime_.end_now();
      return;
  }
}

int BrowserShell::run() {
  Result<std::string> secret = make_run_secret();
  Result<std::string> nonce = make_run_secret();
  if (!secret || !nonce) platform::fatal("无法为控制页生成随机密钥：" + (secret ? nonce : secret).error().message);
  const std::string script_nonce = nonce->substr(0, 32);
  runner_ = std::make_unique<CommandRunner>(handler_);

  LoopbackRoutes routes;
  routes.page_html = page_with_transport(embedded_page(), script_nonce);
  routes.page_policy = page_policy(script_nonce);
  // The page file posts the secret: its answer, for the player alone, carries the first look
  // (which, as every look of the settings, holds no token), and the page renders at once.
  if (first_look_)
    routes.first_page = [this, script_nonce] {
      return page_with_transport(embedded_page(), script_nonce, first_look_value(first_look_(), newest_.get()));
    };
  routes.posts["/call"] = [this](std::string_view body) { return answer_call(body); };
  routes.streams["/events"] = [this] { return open_stream(); };
  routes.posts[kEndPath] = [this](std::string_view) {
    end_soon();
    return HttpReply{200, "application/json", "null"};
  };
  routes.max_body_bytes = kMaxBridgeMessageBytes;
  routes.too_large = HttpReply{413, "application/json", bridge_answer(Error{bridge_too_large_reason()})};
  Result<std::unique_ptr<LoopbackServer>> server = LoopbackServer::start(std::move(routes), *secret);
  if (!server) platform::fatal("无法提供控制页：" + server.error().message);
  server_ = std::move(*server);

  address_ = page_address(server_->port(), *secret);
  const std::string& address = address_;
  if (lock_) (void)lock_->publish(RunningCopy{"browser", server_->port(), *secret, address});
  // Before the first status: the icon shows every state from the start. Where the desktop has
  // no notification area the program runs without one.
  if (Result<std::unique_ptr<platform::TrayIcon>> tray =
          platform::make_tray_icon(tray_look(StatusGlance{}), [this](platform::TrayCommand c) { tray_command(c); });
      tray) {
    std::lock_guard hold(tray_lock_);
    tray_ = std::move(*tray);
  }
  setup_(*this);
  // The address itself is never written here (this output may end up in a log), nor given to
  // the browser: the page file leads there.
  if (Result<std::filesystem::path> file = write_page_file(address); !file) {
    std::string where = lock_ ? "，控制页的地址在 " + lock_->path().string() + " 里（\"page\"）" : "";
    platform::tell_player("无法写入打开控制页的文件（" + describe_with_code(file.error()) + "）" + where);
  } else if (Status opened = open_page_file(*file); !opened) {
    platform::tell_player("无法打开浏览器（" + opened.error().message + "），请在浏览器里打开 " + file->string());
  }
  lifetime_.wait_for_end();
  tell_pages_ended();
  {
    std::unique_ptr<platform::TrayIcon> tray;
    {
      std::lock_guard hold(tray_lock_);
      tray = std::move(tray_);
    }
  }  // the icon goes before the program
  // The copy ends: its address leads nowhere any more.
  remove_page_file();
  return 0;
}

Status BrowserShell::open_another_page(const RunningCopy& copy) {
  return open_page_in_browser(page_address(copy.port, copy.secret));
}

}  // namespace qm
