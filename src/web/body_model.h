#pragma once
// Strict request-body models of the HTTP API.
//
// A model lists its fields with a type, whether it is required or its
// default, whether null is allowed, and limits (a value range for numbers,
// an item count for lists). Validation refuses fields the model does not
// declare and converts nothing: text is a JSON string, a real any JSON
// number, an integer a JSON integer, a boolean a JSON boolean. Every broken
// rule is collected; the body then fails as a whole with BodyInvalid, which
// the frame answers with status 422 and `to_json()`:
//   {"error": "validation_error",
//    "detail": [{"loc": ["body", <field>, <index>...], "type": <rule>, "msg": <text>}, ...]}
// Rule types: "json_invalid", "model_type", "missing", "extra_forbidden",
// "string_type", "number_type", "int_type", "bool_type", "list_type",
// "too_short", "too_long", "greater_than_equal", "less_than_equal",
// "value_error" (a model's own check).
// Thread-safety: models are immutable values.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "text/json_text.h"

namespace vu::web {

enum class FieldType { text, real, integer, boolean, text_list, model_list, object };

struct Model;

struct Field {
  std::string name;
  FieldType type = FieldType::text;
  bool required = false;
  text::Json fallback = nullptr;  // the value when absent (not required)
  bool nullable = false;
  std::optional<double> min;  // numbers: smallest value; lists: fewest items
  std::optional<double> max;  // numbers: largest value; lists: most items
  const Model* items = nullptr;  // the model of a list's items
};

struct Model {
  std::string name;
  std::vector<Field> fields;
};

class BodyInvalid : public std::runtime_error {
 public:
  explicit BodyInvalid(text::Json detail);
  const text::Json& detail() const noexcept { return detail_; }
  text::Json to_json() const;

 private:
  text::Json detail_;
};

// One failure, for a model's own checks after `validated`.
text::Json failure(const text::Json& loc, std::string_view type, std::string_view msg);

// The body with defaults filled in, fields in the model's order.
text::Json validated(const text::Json& body, const Model& model);
// The request text parsed as JSON (an empty text is a missing body) and
// validated; the "object" models take any JSON object.
text::Json parse_body(std::string_view body_text, const Model& model);
// A plain JSON object body (settings, templates, the OAuth client file).
text::Json parse_object_body(std::string_view body_text);

}  // namespace vu::web
