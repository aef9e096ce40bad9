/*
 * Validates JSON request bodies against Model descriptions. parse_body and parse_object_body turn
 * the request text into JSON, and a parse error becomes a json_invalid BodyInvalid. validated runs
 * check_model, which fills in defaults for absent optional fields, passes present fields to
 * check_field, and recurses through check_model for the items of a model_list. Every failure is
 * appended, with its location path, to one shared array, and validated throws only after the whole
 * walk, so a client sees every problem at once.
 */
#include "web/body_model.h"

#include <cmath>

namespace vu::web {

using text::Json;

namespace {

// This gives the rule name for a type mismatch; both list kinds share "list_type". The return
// after the switch covers values outside the enum.
const char* type_name(FieldType type) {
  switch (type) {
    case FieldType::text: return "string_type";
    case FieldType::real: return "number_type";
    case FieldType::integer: return "int_type";
    case FieldType::boolean: return "bool_type";
    case FieldType::object: return "model_type";
    case FieldType::text_list:
    case FieldType::model_list: return "list_type";
  }
  return "type_error";
}

const char* type_message(FieldType type) {
  switch (type) {
    case FieldType::text: return "Input should be a valid string";
    case FieldType::real: return "Input should be a valid number";
    case FieldType::integer: return "Input should be a valid integer";
    case FieldType::boolean: return "Input should be a valid boolean";
    case FieldType::object: return "Input should be an object";
    case FieldType::text_list:
    case FieldType::model_list: return "Input should be a valid list";
  }
  return "Input has the wrong type";
}

// Whole numbers below 1e15 in size print without a fraction, so a max of 300 reads "300"; any
// other value goes through text::format_real. The bound keeps the cast to long long in range.
std::string number_text(double value) {
  if (std::floor(value) == value && std::fabs(value) < 1e15) return std::to_string(static_cast<long long>(value));
  return text::format_real(value);
}

// The location is copied, so each field and item gets its own path: ["body"] with "captions" and
// then 0 becomes ["body","captions",0].
Json child(const Json& loc, const Json& key) {
  Json out = loc;
  out.push_back(key);
  return out;
}

void check_model(const Json& value, const Model& model, const Json& loc, Json& out, Json& failures);

// Nothing is converted, so the string "5" fails both the real and the integer check.
bool has_type(const Json& value, FieldType type) {
  switch (type) {
    case FieldType::text: return value.is_string();
    case FieldType::real: return value.is_number();
    case FieldType::integer: return value.is_number_integer();
    case FieldType::boolean: return value.is_boolean();
    case FieldType::object: return value.is_object();
    case FieldType::text_list:
    case FieldType::model_list: return value.is_array();
  }
  return false;
}

// Checks one present value; appends failures; returns the value to keep.
Json check_field(const Json& value, const Field& field, const Json& loc, Json& failures) {
  // Null on a nullable field is kept as it is and skips the range and item checks; null on a field
  // that is not nullable fails the type check.
  if (value.is_null() && field.nullable) return value;
  if (!has_type(value, field.type)) {
    failures.push_back(failure(loc, type_name(field.type), type_message(field.type)));
    // The unchecked value is still returned; the recorded failure makes validated throw before the
    // output is used.
    return value;
  }
  if (field.type == FieldType::real || field.type == FieldType::integer) {
    // The two bounds are checked separately; stable_seconds 400 against a max of 300 yields one
    // less_than_equal failure saying "less than or equal to 300".
    const double number = value.is_number_unsigned() ? static_cast<double>(value.get<unsigned long long>())
                                                     : value.get<double>();
    if (field.min && number < *field.min)
      failures.push_back(failure(loc, "greater_than_equal",
                                 "Input should be greater than or equal to " + number_text(*field.min)));
    if (field.max && number > *field.max)
      failures.push_back(failure(loc, "less_than_equal",
                                 "Input should be less than or equal to " + number_text(*field.max)));
    return value;
  }
  // text, boolean and object values pass unchanged once their type matches.
  if (field.type != FieldType::text_list && field.type != FieldType::model_list) return value;
  // The item count is checked against the limits; ids with 0 items and a min of 1 yields "List
  // should have at least 1 items".
  if (field.min && static_cast<double>(value.size()) < *field.min)
    failures.push_back(failure(loc, "too_short", "List should have at least " + number_text(*field.min) + " items"));
  if (field.max && static_cast<double>(value.size()) > *field.max)
    failures.push_back(failure(loc, "too_long", "List should have at most " + number_text(*field.max) + " items"));
  // Each element that is not a string gets its own failure at its index, and the scan goes on, so
  // every bad element is reported.
  if (field.type == FieldType::text_list) {
    for (std::size_t i = 0; i < value.size(); ++i)
      if (!value[i].is_string())
        failures.push_back(failure(child(loc, i), "string_type", "Input should be a valid string"));
    return value;
  }
  // The list is rebuilt from each item's validated output, so defaults are filled inside nested
  // items too; field.items must be set for this type.
  Json items = Json::array();
  for (std::size_t i = 0; i < value.size(); ++i) {
    Json item = Json::object();
    check_model(value[i], *field.items, child(loc, i), item, failures);
    items.push_back(item);
  }
  return items;
}

void check_model(const Json& value, const Model& model, const Json& loc, Json& out, Json& failures) {
  // Nothing is written to out for a value that is not an object.
  if (!value.is_object()) {
    failures.push_back(failure(loc, "model_type", "Input should be a valid dictionary or object"));
    return;
  }
  for (const auto& field : model.fields) {
    const Json field_loc = child(loc, field.name);
    if (!value.contains(field.name)) {
      if (field.required)
        failures.push_back(failure(field_loc, "missing", "Field required"));
      else
        out[field.name] = field.fallback;
      continue;
    }
    out[field.name] = check_field(value[field.name], field, field_loc, failures);
  }
  // A second pass gives one extra_forbidden failure for each key the model does not declare.
  for (const auto& [key, unused] : value.items()) {
    bool declared = false;
    for (const auto& field : model.fields) declared = declared || field.name == key;
    if (!declared) failures.push_back(failure(child(loc, key), "extra_forbidden", "Extra inputs are not permitted"));
  }
}

// Any std::exception from the parser becomes a single json_invalid failure at ["body"]; the
// parser's own message is dropped.
Json parse_text(std::string_view body_text) {
  try {
    return text::parse_json(body_text);
  } catch (const std::exception&) {
    throw BodyInvalid(Json::array({failure(Json::array({"body"}), "json_invalid", "JSON decode error")}));
  }
}

}  // namespace

BodyInvalid::BodyInvalid(Json detail) : std::runtime_error("request body invalid"), detail_(std::move(detail)) {}

Json BodyInvalid::to_json() const {
  Json out = Json::object();
  out["error"] = "validation_error";
  out["detail"] = detail_;
  return out;
}

Json failure(const Json& loc, std::string_view type, std::string_view msg) {
  Json out = Json::object();
  out["loc"] = loc;
  out["type"] = type;
  out["msg"] = msg;
  return out;
}

Json validated(const Json& body, const Model& model) {
  Json out = Json::object();
  Json failures = Json::array();
  check_model(body, model, Json::array({"body"}), out, failures);
  if (!failures.empty()) throw BodyInvalid(failures);
  return out;
}

// Empty text is reported as missing before any parsing, so it never reaches the json_invalid path.
Json parse_body(std::string_view body_text, const Model& model) {
  if (body_text.empty())
    throw BodyInvalid(Json::array({failure(Json::array({"body"}), "missing", "Field required")}));
  return validated(parse_text(body_text), model);
}

// No field rules apply here: any object passes unchanged, while an array, string, number or null
// gives model_type.
Json parse_object_body(std::string_view body_text) {
  if (body_text.empty())
    throw BodyInvalid(Json::array({failure(Json::array({"body"}), "missing", "Field required")}));
  Json value = parse_text(body_text);
  if (!value.is_object())
    throw BodyInvalid(Json::array({failure(Json::array({"body"}), "model_type", "Input should be an object")}));
  return value;
}

}  // namespace vu::web
