/*
 * Keeps a session folder's info.json record. write_info encodes it with the shared JSON schema and
 * replaces the file through write_atomic. read_info_file rereads the file up to five times and
 * returns the first attempt that reads, is UTF-8 and decodes; otherwise it gives none.
 */
#include "store/info.hpp"

#include "common/json_schema.hpp"
#include "common/unicode.hpp"
#include "platform/file_replace.hpp"
#include "store/atomic.hpp"
#include "store/home.hpp"
#include "store/text_file.hpp"

namespace kav::store {

InfoJson::InfoJson(std::string id_, std::string started_, std::uint32_t pid_,
                   std::string session_id_, std::string state_)
    : id(std::move(id_)),
      started(std::move(started_)),
      pid(PidValue::number(pid_)),
      session_id(std::move(session_id_)),
      state(std::move(state_)) {}

std::expected<std::string, json::JsonError> info_to_json(const InfoJson& info) {
  return json::write_text(info);
}

std::expected<InfoJson, json::JsonError> info_from_json(std::string_view text) {
  // Text that starts with a byte order mark is refused before decoding, with the error
  // reject_byte_order_mark gives.
  if (auto bom = reject_byte_order_mark(text); !bom) return std::unexpected(bom.error());
  return json::read_text<InfoJson>(text);
}

std::expected<void, IoError> write_info(const std::filesystem::path& folder, const InfoJson& info) {
  auto text = info_to_json(info);
  if (!text) {
    // An encoding failure becomes invalid_data carrying its text, so callers deal with one error
    // type, and no file is touched.
    return std::unexpected(IoError(IoErrorKind::invalid_data, text.error().to_string()));
  }
  return write_atomic(folder / info_file_name, *text);
}

std::optional<InfoJson> read_info(const std::filesystem::path& folder) {
  return read_info_file(join_path(folder, {info_file_name}));
}

std::optional<InfoJson> read_info_file(const std::filesystem::path& file) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto text = platform::read_file(file, max_info_bytes);
    // A failed read or non-UTF-8 text counts as a failed attempt, like a decode error, and the
    // next attempt follows at once with no pause.
    if (!text || !is_valid_utf8(*text)) continue;
    if (auto info = info_from_json(*text)) return *std::move(info);
  }
  return std::nullopt;
}

}  // namespace kav::store
