#include "twin/text_limits.hpp"

#include "json/written.hpp"
#include "runtime/values.hpp"

#include <tuple>

namespace twin {

namespace {

// The bound a value is held to: its field's length when it is text, else
// the characters of its written JSON.
struct Bound {
  size_t max = kValueMaxCharacters;
  std::optional<TextUnit> text;  // how the text is counted; none: written JSON
};

Bound boundOf(const json::Value& value, std::optional<TextLength> length) {
  if (length && value.is_string()) return Bound{length->max, length->unit};
  return Bound{};
}

// The value's measure by its bound, counted until it passes stopAfter.
size_t measure(const json::Value& value, const Bound& bound, size_t stopAfter) {
  if (!bound.text) return json::WrittenCharacters(value, stopAfter);
  const auto& s = value.get_string();
  const std::string_view text(s.data(), s.size());
  if (*bound.text == TextUnit::Bytes) return text.size();
  // Each character takes one to four bytes: a text of more than four bytes
  // a character allowed is past it uncounted.
  if (text.size() / 4 > stopAfter) return stopAfter + 1;
  return json::CountCharacters(text, stopAfter);
}

bool past(const json::Value* value, std::optional<TextLength> length) {
  if (!value) return false;
  const Bound bound = boundOf(*value, length);
  return measure(*value, bound, bound.max) > bound.max;
}

constexpr std::string_view kTooLong = " is too long (maximum is ";

// "<what> is too long (maximum is N characters)".
std::string tooLong(std::string_view what, size_t max) {
  return std::string(what) + std::string(kTooLong) + std::to_string(max) + " characters)";
}

}  // namespace

bool textTooLong(const json::Value* value, TextLength length) { return past(value, length); }

bool valueTooLong(const json::Value* value) { return past(value, std::nullopt); }

std::string tooLongMessage(std::string_view field, const json::Value* value, std::optional<TextLength> length) {
  return past(value, length) ? tooLong(field, boundOf(*value, length).max) : std::string();
}

std::optional<json::Object> tooLongItem(std::string_view resource, std::string_view field, const json::Value* value,
                                        std::optional<TextLength> length) {
  std::string message = tooLongMessage(field, value, length);
  if (message.empty()) return std::nullopt;
  json::Object item;
  item["resource"] = resource;
  item["code"] = "custom";
  item["field"] = field;
  item["message"] = std::move(message);
  return item;
}

json::Array issueTextRefusals(const json::Value* title, const json::Value* body) {
  json::Array items;
  for (auto [field, value, length] : {std::tuple{"title", title, kTitleLength}, std::tuple{"body", body, kBodyLength}})
    if (std::optional<json::Object> item = tooLongItem("Issue", field, value, length))
      items.emplace_back(std::move(*item));
  return items;
}

json::Object bodyTooLongItem(std::string_view resource) {
  json::Object item;
  item["resource"] = resource;
  item["code"] = "unprocessable";
  item["field"] = "data";
  item["message"] = tooLong("Body", kBodyLength.max);
  return item;
}

std::string checkRunRefusal(const json::Value* value, std::optional<TextLength> length) {
  if (!past(value, length)) return "";
  const Bound bound = boundOf(*value, length);
  const bool bytes = bound.text == TextUnit::Bytes;
  return "Only " + std::to_string(bound.max) + (bytes ? " bytes" : " characters") + " are allowed; " +
         std::to_string(measure(*value, bound, SIZE_MAX)) + " were supplied.";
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
