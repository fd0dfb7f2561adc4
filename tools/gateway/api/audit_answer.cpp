#include "api/audit_answer.h"

#include <cstddef>
#include <string>

#include "api/json_answers.h"

namespace gateway {
namespace {

// The most lines of the audit one answer holds.
constexpr std::size_t audit_answer_lines = 1000;

}  // namespace

void serve_audit(const Audit& audit, const Request& req, Response& res)
{
    if (!audit.has_file()) {
        set_error(res, 404, "no audit_file: the gateway writes its audit to its log alone");
        return;
    }
    const auto param = [&req](const char* name) {
        const auto found = req.params.find(name);
        return found == req.params.end() ? std::string() : found->second;
    };
    const std::string unit = param("unit");
    const std::string since = param("since");
    if (!Audit::usable_since(since)) {
        set_error(res, 400, "since must be a time as the audit writes it (2025-01-31T08:30:00.000Z, UTC) or a leading part of one");
        return;
    }
    std::string body = "{\"entries\":[";
    bool first = true;
    for (const std::string& line : audit.lines(unit, since, audit_answer_lines)) {
        body += (first ? "" : ",") + line;
        first = false;
    }
    res.set_content(body + "]}", json_type);
}

}  // namespace gateway
