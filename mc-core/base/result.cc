#include "mc-core/base/result.h"

#include "mc-core/base/system_words.h"

namespace qm {

std::string describe_with_code(const Error& e) {
  const Error told = in_players_words(e);
  return told.detail.empty() ? told.message : told.message + "（系统原话：" + told.detail + "）";
}

}  // namespace qm
