// The page in the player's own browser: the program serves the compiled-in page on 127.0.0.1
// with the same bridge the window gives it (a call by command name with a JSON argument
// object, answered once; events pushed as server-sent events), opens the default browser at
// it, and lives while a page is connected.
#pragma once

#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "command_runner.h"
#include "loopback_server.h"
#include "page_lifetime.h"
#include "shell.h"
#include "single_instance.h"

namespace qm {

class BrowserShell : public Shell, public EventSink {
 public:
  // `lock`, when given, is told how to reach this copy once it serves.
  explicit BrowserShell(InstanceLock* lock, LifetimeTimes times = {});
  void set_command_handler(CommandHandler handler) override { handler_ = std::move(handler); }
  void set_setup(SetupStep step) override { setup_ = std::move(step); }
  // Serves, opens the browser, and returns once no page has been connected for the grace.
  int run() override;
  // Any thread: queued for every connected page.
  void emit(std::string_view event, std::string_view payload_json) override;

  // The page as this shell serves it: the transport script in front of the page's own, every
  // script with the run's nonce.
  static std::string page_with_transport(std::string_view page, std::string_view nonce);
  static std::string page_policy(std::string_view nonce);
  // One server-sent event as it goes down the stream.
  static std::string event_text(std::string_view event, std::string_view payload_json);

 private:
  struct Stream {
    std::deque<std::string> queue;
    bool replaced = false;  // a newer page took its place: it is told so and ends
    bool told = false;
  };

  HttpReply answer_call(std::string_view body);
  std::variant<EventStream, HttpReply> open_stream();
  bool next_bytes(const std::shared_ptr<Stream>& stream, std::string& bytes);
  void stream_ended(const std::shared_ptr<Stream>& stream);

  InstanceLock* lock_;
  CommandHandler handler_;
  SetupStep setup_;
  PageLifetime lifetime_;
  std::unique_ptr<CommandRunner> runner_;
  std::unique_ptr<LoopbackServer> server_;

  std::mutex streams_lock_;
  std::condition_variable streams_changed_;
  std::list<std::shared_ptr<Stream>> streams_;  // oldest first
};

}  // namespace qm
