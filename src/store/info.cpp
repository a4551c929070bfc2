#include "store/info.hpp"

#include <limits>

#include "common/unicode.hpp"
#include "store/atomic.hpp"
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
  if (auto bom = reject_byte_order_mark(text); !bom) return std::unexpected(bom.error());
  return json::read_text<InfoJson>(text);
}

std::expected<void, IoError> write_info(const std::filesystem::path& folder, const InfoJson& info) {
  auto text = info_to_json(info);
  if (!text) {
    return std::unexpected(IoError(IoErrorKind::invalid_data, text.error().to_string()));
  }
  return write_atomic(folder / info_file_name, *text);
}

std::optional<InfoJson> read_info(const std::filesystem::path& folder) {
  const auto path = folder / info_file_name;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto text = read_text_file(path);
    if (!text) continue;
    if (auto info = info_from_json(*text)) return *std::move(info);
  }
  return std::nullopt;
}

}  // namespace kav::store

namespace kav::json {

bool JsonCodec<store::PidValue>::read(Reader& r, store::PidValue& out) {
  const Token& t = r.peek();
  if (t.type == TokenType::unsigned_integer &&
      t.unsigned_integer <= std::numeric_limits<std::uint32_t>::max()) {
    out.value = static_cast<std::uint32_t>(r.next().unsigned_integer);
    return true;
  }
  if (t.type == TokenType::string) {
    out.value = std::string(r.next().text);
    return true;
  }
  r.skip_value();
  return r.fail("data did not match any variant of untagged enum PidValue");
}

Value JsonCodec<store::PidValue>::write(const store::PidValue& pid) {
  if (const auto* n = std::get_if<std::uint32_t>(&pid.value)) return Value(*n);
  return Value(std::get<std::string>(pid.value));
}

}  // namespace kav::json

namespace kav::schema {

void DebugForm<store::PidValue>::append(std::string& out, const store::PidValue& pid) {
  if (const auto* n = std::get_if<std::uint32_t>(&pid.value)) {
    out += "Number(" + std::to_string(*n) + ")";
  } else {
    out += "Text(";
    debug_text(out, std::get<std::string>(pid.value));
    out += ')';
  }
}

}  // namespace kav::schema
