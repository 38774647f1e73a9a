// The dashboard's page, script and style sheet (simulator/dashboard/),
// built into the program so that it serves them without any file around it.
#pragma once

#include <string_view>
#include <vector>

namespace gatewaysim {

struct DashboardFile {
  std::string_view name;  // "index.html", "app.js", "style.css"
  std::string_view bytes;
};

const std::vector<DashboardFile>& DashboardFiles();

}  // namespace gatewaysim
