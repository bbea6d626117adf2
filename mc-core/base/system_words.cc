#include "mc-core/base/system_words.h"

#include <algorithm>

namespace qm {
namespace {

struct Kind {
  std::errc condition;
  const char* sentence;
};

constexpr Kind kKinds[] = {
    {std::errc::no_space_on_device, "磁盘空间不足：请在这个磁盘上清理出一些空间，然后再试"},
    {std::errc::permission_denied, "没有权限：请确认当前账户可以写入这个文件夹、安全软件没有拦截，然后再试"},
    {std::errc::operation_not_permitted, "没有权限：请确认当前账户可以写入这个文件夹、安全软件没有拦截，然后再试"},
    {std::errc::read_only_file_system, "磁盘是只读的：请把数据文件夹换到可以写入的磁盘，然后再试"},
    {std::errc::filename_too_long, "路径太长：请换一个路径更短的文件夹，然后再试"},
    {std::errc::no_such_file_or_directory, "找不到文件或文件夹：请确认它没有被移走或删除，然后再试"},
    {std::errc::not_a_directory, "路径里有一段是文件而不是文件夹：请移走挡路的文件，然后再试"},
    {std::errc::is_a_directory, "这里是一个文件夹而不是文件：请移走这个文件夹，然后再试"},
    {std::errc::file_exists, "文件已经存在：请移走它，然后再试"},
    {std::errc::device_or_resource_busy, "文件正被别的程序使用：请关掉那个程序，然后再试"},
    {std::errc::text_file_busy, "文件正被别的程序使用：请关掉那个程序，然后再试"},
    {std::errc::io_error, "磁盘读写出错：请检查磁盘，然后再试"},
    {std::errc::too_many_files_open, "打开的文件太多：请关掉一些程序，然后再试"},
    {std::errc::file_too_large, "文件太大：请换一个文件，然后再试"},
};

}  // namespace

Error in_players_words(const Error& e) {
  if (!e.code || !e.detail.empty()) return e;
  // A message of this program's own (or the system's in the player's language) says more than
  // the sentence for its kind would.
  if (std::any_of(e.message.begin(), e.message.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return e;
  Error told{"", e.code, e.message + " (os error " + std::to_string(e.code.value()) + ")"};
  for (const Kind& k : kKinds)
    if (e.code == k.condition) {
      told.message = k.sentence;
      return told;
    }
  told.message =
      "系统报告了错误（错误码 " + std::to_string(e.code.value()) + "）：请稍后再试；一直这样请把原话发给服主";
  return told;
}

Error led_by(const std::string& lead, const Error& e) {
  Error told = in_players_words(e);
  told.message = lead + told.message;
  return told;
}

}  // namespace qm
