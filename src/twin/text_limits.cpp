#include "twin/text_limits.hpp"

#include "runtime/values.hpp"

namespace twin {

namespace {

std::string_view textOf(const json::Value* value) {
  const auto* s = value ? value->if_string() : nullptr;
  return s ? std::string_view(s->data(), s->size()) : std::string_view();
}

constexpr std::string_view kTooLong = " is too long (maximum is ";

// "<what> is too long (maximum is N characters)".
std::string tooLong(std::string_view what, size_t max) {
  return std::string(what) + std::string(kTooLong) + std::to_string(max) + " characters)";
}

}  // namespace

bool textTooLong(const json::Value* value, size_t max) {
  const std::string_view text = textOf(value);
  // Each character takes one to four bytes, so most texts are judged by
  // their size alone.
  if (text.size() <= max) return false;
  if (text.size() / 4 > max) return true;
  return json::CountCharacters(text, max) > max;
}

json::Array issueTextRefusals(const json::Value* title, const json::Value* body) {
  json::Array items;
  auto refuse = [&](std::string_view field, size_t max) {
    json::Object item;
    item["resource"] = "Issue";
    item["code"] = "custom";
    item["field"] = field;
    item["message"] = tooLong(field, max);
    items.emplace_back(std::move(item));
  };
  if (textTooLong(title, kTitleMaxCharacters)) refuse("title", kTitleMaxCharacters);
  if (textTooLong(body, kBodyMaxCharacters)) refuse("body", kBodyMaxCharacters);
  return items;
}

json::Object bodyTooLongItem(std::string_view resource) {
  json::Object item;
  item["resource"] = resource;
  item["code"] = "unprocessable";
  item["field"] = "data";
  item["message"] = tooLong("Body", kBodyMaxCharacters);
  return item;
}

std::string checkOutputRefusal(const json::Value* value) {
  if (!textTooLong(value, kCheckOutputMaxCharacters)) return "";
  return "Only " + std::to_string(kCheckOutputMaxCharacters) + " characters are allowed; " +
         std::to_string(json::CountCharacters(textOf(value))) + " were supplied.";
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
