// The settings decoder, in both of its forms: config.json's text as it is on disk, and the value
// the page sends to save_config, which the bridge has parsed as JSON before the decoder sees it.
// Whatever is accepted survives both written forms unchanged.
#include <nlohmann/json.hpp>

#include "config.h"
#include "fuzz_check.h"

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

  // The bridge form: the page's JSON, parsed and written out again as save_config does.
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  qm::Result<qm::AppConfig> bridge_form =
      qm::decode_config(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  if (file_form)
    QM_FUZZ_CHECK(bridge_form && *bridge_form == *file_form,
                  "settings the file accepts are refused or changed when they come from the page");
  return 0;
}
