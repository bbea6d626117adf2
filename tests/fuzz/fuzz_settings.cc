// The settings decoder, in both of its forms: config.json's text as it is on disk, and the value
// the page sends to save_config, which the bridge has read and passed on as JSON before the
// decoder sees it (with the window's bridge built). Whatever is accepted survives both written
// forms unchanged.
#include <nlohmann/json.hpp>

#include "mc-core/config.h"
#ifdef QM_FUZZ_THROUGH_BRIDGE
#include "shells/shared/bridge.h"
#endif
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz_bytes(data, size);
  qm::Result<qm::AppConfig> file_form = qm::decode_config(text);
  if (file_form) {
    qm::Result<qm::AppConfig> pretty = qm::decode_config(qm::encode_config_pretty(*file_form));
    QM_FUZZ_CHECK(pretty && *pretty == *file_form, "the written file does not read back as the same settings");
    qm::Result<qm::AppConfig> compact = qm::decode_config(qm::encode_config_compact(*file_form));
    QM_FUZZ_CHECK(compact && *compact == *file_form, "the page's form does not read back as the same settings");
  } else {
    QM_FUZZ_CHECK(!file_form.error().message.empty(), "a refusal without a reason");
  }

#ifdef QM_FUZZ_THROUGH_BRIDGE
  // The page's form: the text as the value of save_config's `cfg`, through the bridge's reading
  // of the message (which refuses what is too large or too deep) and then decoded as
  // save_config decodes it.
  qm::BridgeMessage message =
      qm::read_bridge_message(R"({"kind":"invoke","command":"save_config","args":{"cfg":)" + std::string(text) + "}}");
  if (message.kind != qm::BridgeMessage::Kind::invoke) return 0;
  const nlohmann::ordered_json& args = message.args;
  QM_FUZZ_CHECK(args.is_object() && args.contains("cfg"), "the bridge passed on arguments without the value sent");
  qm::Result<qm::AppConfig> bridge_form = qm::decode_config_value(args["cfg"]);
  // The value's own text, as save_config once decoded it: the same settings, or the same refusal.
  qm::Result<qm::AppConfig> as_text =
      qm::decode_config(args["cfg"].dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  QM_FUZZ_CHECK(bridge_form.ok() == as_text.ok(), "the value and its text are decoded differently");
  if (bridge_form)
    QM_FUZZ_CHECK(*bridge_form == *as_text, "the value and its text give different settings");
  else
    QM_FUZZ_CHECK(bridge_form.error().message == as_text.error().message, "the value and its text are refused apart");
  if (file_form)
    QM_FUZZ_CHECK(bridge_form && *bridge_form == *file_form,
                  "settings the file accepts are refused or changed when they come from the page");
#endif
  return 0;
}
