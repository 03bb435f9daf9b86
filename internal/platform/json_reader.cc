#include "internal/platform/json_reader.h"

namespace velm::json {

void ObjectReader::add(std::string_view key, Target target) {
  fields_.push_back({std::string(key), std::move(target)});
}
void ObjectReader::addList(std::string_view key, std::function<void()> reset,
                           std::function<void(ObjectReader&)> element) {
  add(key, List{std::move(reset), std::move(element)});
}
void ObjectReader::Text(std::string_view key, std::string* out) { add(key, out); }
void ObjectReader::Int(std::string_view key, int64_t* out) { add(key, out); }
void ObjectReader::Bool(std::string_view key, bool* out) { add(key, out); }
void ObjectReader::Double(std::string_view key, double* out) { add(key, out); }
void ObjectReader::TextList(std::string_view key, std::optional<std::vector<std::string>>* out) {
  add(key, out);
}
void ObjectReader::IntMap(std::string_view key,
                          std::optional<std::map<std::string, int64_t>>* out) {
  add(key, out);
}
void ObjectReader::TextMap(std::string_view key,
                           std::optional<std::map<std::string, std::string>>* out) {
  add(key, out);
}
void ObjectReader::Object(std::string_view key, std::function<void(ObjectReader&)> fields) {
  add(key, Nested{std::move(fields)});
}
void ObjectReader::ObjectList(std::string_view key, std::function<void(ObjectReader&)> element) {
  addList(key, nullptr, std::move(element));
}

// Placeholder until the decoder lands.
Status Decode(std::string_view, const std::function<void(ObjectReader&)>&) {
  return std::unexpected(Error("json: decoder not implemented yet"));
}
Status DecodeFirst(std::string_view, const std::function<void(ObjectReader&)>&) {
  return std::unexpected(Error("json: decoder not implemented yet"));
}

}  // namespace velm::json
