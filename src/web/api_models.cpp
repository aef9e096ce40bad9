/*
 * Builds the request-body models the HTTP API validates against, each held in a function-local
 * static that is created on its first call and then returned by reference, so every Model keeps
 * one fixed address for the life of the program. Four small helpers compose each Field: required
 * and optional set presence and default, limited adds a numeric range or a list item count, and of
 * points a list field at the model its items must match. caption_update, enqueue,
 * caption_batch_item and caption_batch refer to another model through that pointer, which is why
 * the referenced model has to outlive every Field that names it.
 */
#include "web/api_models.h"

namespace vu::web::models {

using text::Json;
using T = FieldType;

namespace {

// No fallback is set, so a missing field produces a "missing" failure and is never filled in.
Field required(std::string name, FieldType type) { 
  Field field;
  field.name = std::move(name);
  field.type = type;
  field.required = true;
  return field;
}
// The fallback is copied into the validated body when the field is absent, while nullable lets an
// explicit JSON null pass without a type check; optional("title", T::text, nullptr, true)
// therefore gives null both when title is absent and when it is sent as null.
Field optional(std::string name, FieldType type, Json fallback, bool nullable = false) {
  Field field;
  field.name = std::move(name);
  field.type = type;
  field.fallback = std::move(fallback);
  field.nullable = nullable;
  return field;
}
// std::nullopt leaves that bound open; limited(..., std::nullopt, 10) caps a list at ten items
// with no minimum.
Field limited(Field field, std::optional<double> min, std::optional<double> max) {
  field.min = min;
  field.max = max;
  return field;
}
// Only the address of `items` is stored, so the model passed in must outlive the field; every
// caller here passes one of the static models below.
Field of(Field field, const Model& items) {
  field.items = &items;
  return field;
}

}  // namespace

const Model& caption_input() {
  static const Model model{"CaptionInput",
                           {required("path", T::text), required("language", T::text),
                            optional("name", T::text, nullptr, true)}};
  return model;
}

// The captions list must hold between 1 and 10 entries, and each entry is checked against
// caption_input.
const Model& caption_update() {
  static const Model model{"CaptionUpdate",
                           {limited(of(required("captions", T::model_list), caption_input()), 1, 10)}};
  return model;
}

// Only path and made_for_kids are required. The text fields whose fallback is nullptr are
// nullable, so a client may also send them as null; stable_seconds defaults to 5 and must lie
// within 0..300, and not_before defaults to 0 with no upper bound.
const Model& enqueue() {
  static const Model model{
      "Enqueue",
      {required("path", T::text),
       optional("account", T::text, "main"),
       optional("title", T::text, nullptr, true),
       optional("description", T::text, ""),
       optional("tags", T::text_list, Json::array()),
       optional("category_id", T::text, "1"),
       optional("default_language", T::text, "zh"),
       optional("default_audio_language", T::text, "zh"),
       optional("thumbnail", T::text, nullptr, true),
       optional("playlist_id", T::text, nullptr, true),
       optional("publish_at", T::text, nullptr, true),
       required("made_for_kids", T::boolean),
       optional("contains_synthetic_media", T::boolean, false),
       limited(of(optional("captions", T::model_list, Json::array()), caption_input()), std::nullopt, 10),
       limited(optional("stable_seconds", T::real, 5), 0, 300),
       limited(optional("not_before", T::real, 0), 0, std::nullopt)}};
  return model;
}

const Model& toggle() {
  static const Model model{"Toggle", {required("enabled", T::boolean)}};
  return model;
}

const Model& account() {
  static const Model model{"Account", {required("account", T::text), optional("channel_id", T::text, nullptr, true)}};
  return model;
}

const Model& resolve() {
  static const Model model{"Resolve", {required("video_id", T::text)}};
  return model;
}

// Both fields are optional, so the JSON object {} is a valid body; an empty request text is still
// refused as missing by parse_body.
const Model& retry() {
  static const Model model{"Retry",
                           {optional("confirm_playlist_absent", T::boolean, false),
                            optional("confirm_caption_absent", T::boolean, false)}};
  return model;
}

const Model& pick() {
  static const Model model{"Pick", {required("kind", T::text)}};
  return model;
}

// action defaults to "hide"; its value is not limited to a fixed set here.
const Model& batch() {
  static const Model model{"Batch",
                           {limited(required("ids", T::text_list), 1, 1000), optional("action", T::text, "hide")}};
  return model;
}

// priority must be a JSON integer from 0 to 1000000 and is 100 when absent.
const Model& inbox_priority() {
  static const Model model{"InboxPriority",
                           {required("watch_id", T::text), limited(required("names", T::text_list), 1, 1000),
                            limited(optional("priority", T::integer, 100), 0, 1000000)}};
  return model;
}

// paths may be absent or null, and both give null; a given list may have at most 1000 items, with
// no minimum.
const Model& caption_preview() {
  static const Model model{"CaptionPreview",
                           {limited(required("ids", T::text_list), 1, 1000),
                            limited(optional("paths", T::text_list, nullptr, true), std::nullopt, 1000),
                            optional("folder", T::text, nullptr, true), optional("language", T::text, "zh")}};
  return model;
}

const Model& caption_batch_item() {
  static const Model model{"CaptionBatchItem",
                           {limited(of(required("captions", T::model_list), caption_input()), 1, 10),
                            required("task_id", T::text)}};
  return model;
}

// Each item is checked against caption_batch_item, whose captions are checked in turn against
// caption_input, so a failure can carry a location such as ["body","items",2,"captions",0,"path"].
const Model& caption_batch() {
  static const Model model{"CaptionBatch",
                           {limited(of(required("items", T::model_list), caption_batch_item()), 1, 1000)}};
  return model;
}

// An absent ids and a null ids both validate to null; an empty list is accepted because no minimum
// is set.
const Model& storage_clean() {
  static const Model model{"StorageClean",
                           {limited(optional("ids", T::text_list, nullptr, true), std::nullopt, 1000)}};
  return model;
}

// confirm_abandon is false unless the client sends it.
const Model& storage_abandon() {
  static const Model model{"StorageAbandon",
                           {limited(required("ids", T::text_list), 1, 1000),
                            optional("confirm_abandon", T::boolean, false)}};
  return model;
}

}  // namespace vu::web::models
