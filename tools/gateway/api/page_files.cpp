#include "api/page_files.h"

#include <unistd.h>

#include <utility>

#include "api/json_answers.h"
#include "log.h"
#include "whole_file.h"

namespace gateway {
namespace {

// Where libjs-chart.js puts its browser build, newest layout first.
const char* const chart_js_candidates[] = {
    "/usr/share/javascript/chart.js/chart.umd.min.js",
    "/usr/share/javascript/chart.js/chart.umd.js",
    "/usr/share/javascript/chart.js/chart.min.js",
    "/usr/share/javascript/chart.js/Chart.min.js",
};

// The page's files by their suffix; anything else is served as bytes.
const std::pair<const char*, const char*> page_types[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
};

// The page's files may be kept, each asked again before it is used: a new version of the
// gateway brings new ones.
void may_be_kept(Response& res) { res.set_header("Cache-Control", "no-cache"); }

}  // namespace

void serve_page(const std::string& folder, Response& res)
{
    std::string bytes;
    const std::string path = folder + "/index.html";
    if (!tools::read_whole_file(path, bytes)) {
        set_error(res, 404, "no page: " + path + " cannot be read");
        return;
    }
    res.set_content(bytes, "text/html; charset=utf-8");
    may_be_kept(res);
}

void serve_page_file(const std::string& folder, const std::string& name, Response& res)
{
    const bool plain = !name.empty() && name.front() != '.' &&
                       name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
                           std::string::npos;
    std::string bytes;
    if (!plain || !tools::read_whole_file(folder + "/" + name, bytes)) {
        set_error(res, 404, "no page file " + name);
        return;
    }
    const char* type = "application/octet-stream";
    for (const auto& [suffix, named] : page_types) {
        const std::string end(suffix);
        if (name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0) type = named;
    }
    res.set_content(bytes, type);
    may_be_kept(res);
}

void serve_chart_js(const std::string& path, Response& res)
{
    std::string bytes;
    if (path.empty() || !tools::read_whole_file(path, bytes)) {
        log("Chart.js is not installed (Debian package libjs-chart.js): /page/chart.js answers 404");
        set_error(res, 404, "Chart.js is not installed (Debian package libjs-chart.js)");
        return;
    }
    res.set_content(bytes, "text/javascript; charset=utf-8");
    may_be_kept(res);
}

std::string find_chart_js()
{
    for (const char* path : chart_js_candidates)
        if (::access(path, R_OK) == 0) return path;
    return {};
}

}  // namespace gateway
