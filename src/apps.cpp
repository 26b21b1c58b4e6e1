/*
 * Turns an App into the manifest's JSON object, leaving icon out when it is empty.
 */
#include "src/apps.hpp"

namespace veltrane::helper {

base::Json app_to_json(const App& app) {
  base::Json out = base::Json::object();
  out["id"] = app.id;
  out["app"] = app.app;
  out["name"] = app.name;
  out["version"] = app.version;
  out["path"] = app.path;
  if (!app.icon.empty()) out["icon"] = app.icon;
  return out;
}

}  // namespace veltrane::helper
