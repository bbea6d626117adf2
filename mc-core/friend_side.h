// What a friend meets when joining: whether the world checks accounts (the probe, which begins a
// login and ends it before the world lets anyone in), how many mods its status lists, and the
// lines of the invitation and the world card that say what that means for friends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mc-core/game_status.h"
#include "mc-core/platform/net.h"

namespace qm {

// From protocol 764 (1.20.2) on, a login ends in the configuration state, which the client must
// acknowledge: a connection closed before that never enters the world. Older worlds put a
// player in the world with the login's success itself.
inline constexpr int64_t kFirstProtocolWithLoginAcknowledged = 764;

// Whether the world checks its players' accounts (a LAN world does when its host plays on a
// genuine account).
struct AccountCheck {
  enum class Verdict { checks, does_not_check, cannot_tell } verdict = Verdict::cannot_tell;
  std::string why;  // cannot_tell: why, in the player's words

  bool operator==(const AccountCheck&) const = default;
};

// A player name of the game's form (3 to 16 of A-Z, a-z, 0-9, _) that none of `players` has,
// made from `seed`: a second login under a player's name would throw that player out.
std::string probe_name(const std::vector<std::string>& players, uint64_t seed);

// The handshake for the login state and the login start under `name`, as a 1.20.2 or newer
// client of `protocol` sends them.
std::string login_start_request(std::string_view host, uint16_t port, int64_t protocol, std::string_view name,
                                std::string_view uuid16);

// The verdict of the server's first packet to a login start; nothing while `bytes` hold no
// whole packet yet. An encryption request: it checks accounts. Anything the server sends only
// to a login it lets go on (set compression, login success, a plugin or cookie request): it does
// not. A disconnect: it refused the login (its reason cannot be told from here).
std::optional<AccountCheck> read_login_answer(std::string_view bytes);

// Asks the world at `address` (its status `status`) whether it checks accounts: for a world of
// protocol 764 or newer, a login start under a name none of its listed players has, then the
// connection is closed at the server's first answer, before the login is acknowledged. An older
// world is not asked. At most `timeout` for connecting, and as much again for the answer.
AccountCheck probe_account_check(const platform::SocketAddress& address, std::string_view host, uint16_t port,
                                 const GameStatus& status, std::chrono::nanoseconds timeout);

// The mods a modded world's status lists (Forge's `forgeData.mods`, older Forge's
// `modinfo.modList`); nothing for a world whose status lists none.
std::optional<size_t> listed_mods(const GameStatus& status);

// What friends need, one sentence a line: the game's edition and version and where to type the
// address, the mods, the accounts; and that `server` (the tunnel's server setting) cannot be
// used from the internet when it is this machine or a private network.
std::vector<std::string> friend_notes(const GameStatus& status, const std::optional<AccountCheck>& accounts,
                                      const std::string& server);

}  // namespace qm
