#pragma once

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace tools {

// A command line that cannot be used as given; the text says why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A whole number from `low` to `high`, decimal or with a 0x prefix hexadecimal; `what`
// names it in the error.
inline long parse_integer(const std::string& text, long low, long high, const std::string& what)
{
    errno = 0;
    char* end = nullptr;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const long value = std::strtol(text.c_str(), &end, hex ? 16 : 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || value < low || value > high)
        throw UsageError(what + " must be a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not \"" + text + "\"");
    return value;
}

// "A=B" split at the first '='; an empty side is an error.
inline std::pair<std::string, std::string> split_assignment(const std::string& text,
                                                            const std::string& what)
{
    const std::size_t at = text.find('=');
    if (at == std::string::npos || at == 0 || at + 1 == text.size())
        throw UsageError(what + " must have the form A=B, not \"" + text + "\"");
    return {text.substr(0, at), text.substr(at + 1)};
}

// The arguments of a command line, taken from the front: options ("--name" or
// "--name=value", a value may also be the next argument) and the words between them.
class ArgList {
public:
    ArgList(int argc, char** argv)
    {
        for (int i = 1; i < argc; ++i) args_.emplace_back(argv[i]);
    }

    bool empty() const { return args_.empty(); }

    // An option is an argument starting with '-' that is not a negative number.
    bool at_option() const
    {
        if (empty()) return false;
        const std::string& a = args_.front();
        return a.size() > 1 && a[0] == '-' && !std::isdigit(static_cast<unsigned char>(a[1]));
    }

    std::string take()
    {
        std::string front = std::move(args_.front());
        args_.pop_front();
        return front;
    }

    // Takes the option at the front and returns its name; a value given with '=' is kept
    // for take_value().
    std::string take_option()
    {
        std::string option = take();
        inline_value_.reset();
        const std::size_t at = option.find('=');
        if (option.rfind("--", 0) == 0 && at != std::string::npos) {
            inline_value_ = option.substr(at + 1);
            option.erase(at);
        }
        return option;
    }

    // The value of the option just taken.
    std::string take_value(const std::string& option)
    {
        if (inline_value_) {
            std::string value = std::move(*inline_value_);
            inline_value_.reset();
            return value;
        }
        if (empty()) throw UsageError(option + " needs a value");
        return take();
    }

    // A value given with '=' to the option just taken, if any; never the next argument.
    std::optional<std::string> take_inline_value()
    {
        std::optional<std::string> value = std::move(inline_value_);
        inline_value_.reset();
        return value;
    }

    // For options without a value: refuses "--flag=value".
    void no_value(const std::string& option)
    {
        if (inline_value_) throw UsageError(option + " takes no value");
    }

private:
    std::deque<std::string> args_;
    std::optional<std::string> inline_value_;
};

}  // namespace tools
