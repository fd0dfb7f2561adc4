#include "config_keys.h"

#include <sstream>

namespace tools {
namespace {

std::vector<std::string> words_of(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// `words` as lines of at most help_columns, the first going on from column `at`, every
// other `indent` columns in; a word longer than a line stands alone on it.
std::string wrap(const std::vector<std::string>& words, int at, int indent)
{
    std::string lines;
    int column = at;
    bool line_empty = true;
    for (const std::string& word : words) {
        const int length = static_cast<int>(word.size());
        if (!line_empty && column + 1 + length > help_columns) {
            lines += "\n" + std::string(indent, ' ');
            column = indent;
            line_empty = true;
        }
        if (!line_empty) {
            lines += ' ';
            ++column;
        }
        lines += word;
        column += length;
        line_empty = false;
    }
    return lines + "\n";
}

// A key's text: its meaning, then its default in parentheses, kept on one line where it
// fits on one.
std::vector<std::string> key_words(const ConfigKey& key, int column)
{
    std::vector<std::string> words = words_of(key.meaning);
    const std::string fallback = key.need == ConfigKey::Need::required ? "required" : key.fallback;
    if (!fallback.empty()) {
        const std::string whole = "(" + fallback + ")";
        if (static_cast<int>(whole.size()) <= help_columns - column) {
            words.push_back(whole);
        } else {
            std::vector<std::string> parts = words_of(whole);
            words.insert(words.end(), parts.begin(), parts.end());
        }
    }
    if (key.keys != nullptr && !words.empty()) words.back() += ":";
    return words;
}

}  // namespace

std::string wrapped(const std::string& text, int indent)
{
    return std::string(indent, ' ') + wrap(words_of(text), indent, indent);
}

std::string keys_help(const ConfigTable& table, int indent)
{
    std::string help;
    const int column = indent + table.width;
    for (const ConfigKey* key : table.keys) {
        const std::vector<std::string> text = key_words(*key, column);
        const int name_end = indent + static_cast<int>(key->name.size());
        help += std::string(indent, ' ') + key->name;
        // A name as long as its column gets a line of its own.
        if (name_end < column)
            help += std::string(column - name_end, ' ') + wrap(text, column, column);
        else
            help += "\n" + std::string(column, ' ') + wrap(text, column, column);
        if (key->keys != nullptr) help += keys_help(*key->keys, indent + 2);
    }
    return help;
}

std::vector<std::string> restart_keys(const ConfigTable& table, const Json::Value& running,
                                      const Json::Value& next)
{
    std::vector<std::string> changed;
    for (const std::string& name : restart_key_names(table))
        if (running[name] != next[name]) changed.push_back(name);
    return changed;
}

std::vector<std::string> restart_key_names(const ConfigTable& table)
{
    std::vector<std::string> names;
    for (const ConfigKey* key : table.keys)
        if (key->reload == ConfigKey::Reload::restart) names.push_back(key->name);
    return names;
}

std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

std::string flag_text(bool value)
{
    return value ? "true" : "false";
}

}  // namespace tools
