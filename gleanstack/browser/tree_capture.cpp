/*
 * Turns a typed page snapshot into a JSON map in which an unset optional becomes null while an
 * empty string stays.
 */
#include "gleanstack/browser/tree_capture.h"

namespace gleanstack::browser {

TreeCapture Snapshot::to_dict() const {
  TreeCapture out = Json::object();
  out["url"] = url;
  out["title"] = title;
  out["html"] = html ? Json(*html) : Json(nullptr);
  out["dom_serialized"] = dom_serialized ? *dom_serialized : Json(nullptr);
  out["screenshot_png"] = screenshot_png ? Json::binary(*screenshot_png) : Json(nullptr);
  return out;
}

}  // namespace gleanstack::browser
