#pragma once
// The request-body models of the HTTP API (see body_model.h for the rules
// and docs/web-api.md for the fields).

#include "web/body_model.h"

namespace vu::web::models {

const Model& caption_input();
const Model& caption_update();
const Model& enqueue();
const Model& toggle();
const Model& account();
const Model& resolve();
const Model& retry();
const Model& pick();
const Model& batch();
const Model& inbox_priority();
const Model& caption_preview();
const Model& caption_batch_item();
const Model& caption_batch();
const Model& storage_clean();
const Model& storage_abandon();

}  // namespace vu::web::models
