#pragma once
// The page: its files from the page folder, and Chart.js from where Debian installs it.

#include <string>

#include "http/message.h"

namespace gateway {

// GET /: the folder's index.html.
void serve_page(const std::string& folder, Response& res);
// GET /page/NAME: one of the page's files by its name; nothing outside the folder, and no
// hidden file.
void serve_page_file(const std::string& folder, const std::string& name, Response& res);
// GET /page/chart.js: the file at `path` (find_chart_js's); 404, and a line in the log,
// when there is none.
void serve_chart_js(const std::string& path, Response& res);

// Chart.js where libjs-chart.js installs it, or empty.
std::string find_chart_js();

}  // namespace gateway
