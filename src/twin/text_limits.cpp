#include "twin/text_limits.hpp"

#include "json/held.hpp"
#include "json/written.hpp"
#include "runtime/values.hpp"

#include <algorithm>
#include <tuple>

namespace twin {

namespace {

// What a value is measured against: its field's length when it is text,
// else the bound of a value kept as it came; nothing when it is not kept as
// it is.
std::optional<TextLength> boundOf(const json::Value& value, TextLength length, Keeps keeps) {
  if (value.is_string()) return length;
  if (keeps == Keeps::AnyValue) return TextLength{kValueMaxCharacters};
  return std::nullopt;
}

// The value's measure by its bound, counted until it passes stopAfter.
size_t measure(const json::Value& value, TextLength bound, size_t stopAfter) {
  if (!value.is_string()) {
    const size_t written = json::WrittenCharacters(value, stopAfter);
    if (written > stopAfter) return written;
    const size_t bytes = stopAfter > SIZE_MAX / kValueBytesPerCharacter ? SIZE_MAX
                                                                         : stopAfter * kValueBytesPerCharacter;
    const size_t held = json::HeldBytes(value, bytes);
    return std::max(written, held / kValueBytesPerCharacter + (held % kValueBytesPerCharacter != 0));
  }
  const auto& s = value.get_string();
  const std::string_view text(s.data(), s.size());
  if (bound.unit == TextUnit::Bytes) return text.size();
  // Each character takes one to four bytes: a text of more than four bytes
  // a character allowed is past it uncounted.
  if (text.size() / 4 > stopAfter) return stopAfter + 1;
  return json::CountCharacters(text, stopAfter);
}

// The bound the value is past, else nothing.
std::optional<TextLength> past(const json::Value* value, TextLength length, Keeps keeps) {
  if (!value) return std::nullopt;
  const std::optional<TextLength> bound = boundOf(*value, length, keeps);
  if (!bound || measure(*value, *bound, bound->max) <= bound->max) return std::nullopt;
  return bound;
}

constexpr std::string_view kTooLong = " is too long (maximum is ";

// "<what> is too long (maximum is N characters)".
std::string tooLongText(std::string_view what, size_t max) {
  return std::string(what) + std::string(kTooLong) + std::to_string(max) + " characters)";
}

}  // namespace

bool tooLong(const json::Value* value, TextLength length, Keeps keeps) {
  return past(value, length, keeps).has_value();
}

std::string tooLongMessage(std::string_view field, const json::Value* value, TextLength length, Keeps keeps) {
  const std::optional<TextLength> bound = past(value, length, keeps);
  return bound ? tooLongText(field, bound->max) : std::string();
}

std::optional<json::Object> tooLongItem(std::string_view resource, std::string_view field, const json::Value* value,
                                        TextLength length, Keeps keeps) {
  std::string message = tooLongMessage(field, value, length, keeps);
  if (message.empty()) return std::nullopt;
  json::Object item;
  item["resource"] = resource;
  item["code"] = "custom";
  item["field"] = field;
  item["message"] = std::move(message);
  return item;
}

json::Array issueTextRefusals(const json::Value* title, const json::Value* body, Keeps bodyKeeps) {
  json::Array items;
  for (auto [field, value, length, keeps] : {std::tuple{"title", title, kTitleLength, Keeps::Text},
                                             std::tuple{"body", body, kBodyLength, bodyKeeps}})
    if (std::optional<json::Object> item = tooLongItem("Issue", field, value, length, keeps))
      items.emplace_back(std::move(*item));
  return items;
}

json::Object bodyTooLongItem(std::string_view resource) {
  json::Object item;
  item["resource"] = resource;
  item["code"] = "unprocessable";
  item["field"] = "data";
  item["message"] = tooLongText("Body", kBodyLength.max);
  return item;
}

std::string checkRunRefusal(const json::Value* value, TextLength length, Keeps keeps) {
  const std::optional<TextLength> bound = past(value, length, keeps);
  if (!bound) return "";
  const bool bytes = bound->unit == TextUnit::Bytes;
  // A value past its written bound names the characters it was sent with;
  // only one that fits there but holds too much names its memory measure.
  size_t supplied = 0;
  if (!value->is_string()) supplied = json::WrittenCharacters(*value);
  if (supplied <= bound->max) supplied = measure(*value, *bound, SIZE_MAX);
  return "Only " + std::to_string(bound->max) + (bytes ? " bytes" : " characters") + " are allowed; " +
         std::to_string(supplied) + " were supplied.";
}

std::string textTooLongMessage(const json::Object* answer) {
  const json::Value* errors = runtime::Field(answer, "errors");
  const json::Array* list = errors ? errors->if_array() : nullptr;
  if (!list) return "";
  for (const json::Value& item : *list) {
    const json::Object* o = item.if_object();
    const std::string_view code = runtime::StringField(o, "code");
    const std::string_view message = runtime::StringField(o, "message");
    if ((code == "custom" || code == "unprocessable") && message.find(kTooLong) != std::string_view::npos &&
        message.ends_with(" characters)"))
      return std::string(message);
  }
  return "";
}

}  // namespace twin
