#include "ledger/ledger_file.h"

#include <cstdio>
#include <memory>
#include <optional>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

namespace gateway_ledger::ledger_file {
namespace {

constexpr std::size_t hash_digits = 8;
// No record of the gateway's comes near: a longer line is a damaged one.
constexpr std::size_t most_line = 64 * 1024;

std::uint32_t fnv1a(std::string_view text)
{
    std::uint32_t hash = 2166136261U;
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619U;
    return hash;
}

std::string hash_text(std::string_view json)
{
    char digits[hash_digits + 1];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(fnv1a(json)));
    return digits;
}

std::string json_line(const Json::Value& value)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const std::string json = Json::writeString(writer, value);
    return hash_text(json) + " " + json + "\n";
}

bool is_string_array(const Json::Value& v)
{
    if (!v.isArray() || v.empty()) return false;
    for (const Json::Value& item : v)
        if (!item.isString()) return false;
    return true;
}

// The record a line holds (without its line break); nothing when it is no whole one.
std::optional<Record> record_at(std::string_view line)
{
    if (line.size() < hash_digits + 1 || line.size() > most_line || line[hash_digits] != ' ') return std::nullopt;
    const std::string_view json = line.substr(hash_digits + 1);
    if (line.substr(0, hash_digits) != hash_text(json)) return std::nullopt;
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value read;
    if (!reader->parse(json.data(), json.data() + json.size(), &read, nullptr) || !read.isObject()) return std::nullopt;
    const Json::Value& v = read;  // looking a member up adds none
    if (v.size() == 2 && v["taken"].isInt64() && is_string_array(v["keys"])) {
        Taken taken;
        taken.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(v["taken"].asInt64()));
        for (const Json::Value& key : v["keys"]) taken.keys.push_back(key.asString());
        return taken;
    }
    if (v.size() == 2 && v["key"].isString() && v["result"].isString())
        return Result{v["key"].asString(), v["result"].asString()};
    return std::nullopt;
}

}  // namespace

std::string line_of(const Record& record)
{
    Json::Value v(Json::objectValue);
    if (const auto* taken = std::get_if<Taken>(&record)) {
        v["taken"] = static_cast<Json::Int64>(
            std::chrono::duration_cast<std::chrono::milliseconds>(taken->time.time_since_epoch()).count());
        Json::Value& keys = v["keys"] = Json::Value(Json::arrayValue);
        for (const std::string& key : taken->keys) keys.append(key);
    } else {
        const auto& result = std::get<Result>(record);
        v["key"] = result.key;
        v["result"] = result.text;
    }
    return json_line(v);
}

Read read(std::string_view bytes)
{
    Read read;
    const auto skip = [&](std::size_t at, std::size_t size) {
        if (read.skipped.lines == 0) read.skipped.first = at;
        ++read.skipped.lines;
        read.skipped.bytes += size;
    };
    const std::string_view head(header);
    std::size_t at = 0;
    if (bytes.substr(0, head.size()) == head) at = head.size();
    while (at < bytes.size()) {
        const std::size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos) {  // torn as it was written
            skip(at, bytes.size() - at);
            break;
        }
        const std::string_view line = bytes.substr(at, end - at);
        if (auto record = record_at(line))
            read.records.push_back(std::move(*record));
        else
            skip(at, end + 1 - at);
        at = end + 1;
    }
    return read;
}

std::string skipped_text(const Skipped& skipped)
{
    return std::to_string(skipped.lines) + (skipped.lines == 1 ? " line, " : " lines, ") +
           std::to_string(skipped.bytes) + (skipped.bytes == 1 ? " byte" : " bytes") + " from byte " +
           std::to_string(skipped.first);
}

}  // namespace gateway_ledger::ledger_file
