/*
 * Turns request text into a Json::Value in two passes, and writes values back as one-line JSON.
 * The first pass, Grammar, is a recursive descent that only moves an offset through the text and
 * stops at the first fault, keeping the reason. Text that passes is read again by jsoncpp, which
 * builds the value and refuses a repeated key. The two writing functions share one set of settings
 * and differ only in whether characters beyond ASCII are escaped.
 */
#include "json_io.h"

#include <cctype>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

namespace gateway {
namespace {

// Walks a text along RFC 8259's grammar without building anything; jsoncpp then reads
// what passed, which it does leniently by itself (comments after a value, "01", "+1").
class Grammar {
public:
    explicit Grammar(std::string_view text) : text_(text) {}

    // Succeeds only when one value, with white space around it, uses up the whole text: "1 2"
    // stops at the 2 as something after the value.
    bool check()
    {
        space();
        if (!value()) return false;
        space();
        return at_ == text_.size() || fail("something after the value");
    }
    const std::string& why() const { return why_; }

private:
    // Returns false so that a caller can record the reason and give up in one statement. The
    // offset is where the walk stands, so "01" is faulted at offset 1.
    bool fail(const std::string& what)
    {
        why_ = what + " at offset " + std::to_string(at_);
        return false;
    }
    bool more() const { return at_ < text_.size(); }
    // A '\0' may also be a byte of the text, so callers that must tell it from the end ask more()
    // as well.
    char next() const { return more() ? text_[at_] : '\0'; }
    bool take(char c)
    {
        if (next() != c || !more()) return false;
        ++at_;
        return true;
    }
    void space()
    {
        while (more() && (next() == ' ' || next() == '\t' || next() == '\n' || next() == '\r')) ++at_;
    }

    bool value()
    {
        if (!more()) return fail("no value");
        switch (next()) {
        case '{': return nested(&Grammar::object);
        case '[': return nested(&Grammar::array);
        case '"': return string();
        case 't': return word("true");
        case 'f': return word("false");
        case 'n': return word("null");
        case '/': return fail("a comment");
        // Every other byte lands here: number() turns down a '+', a letter or a byte-order mark as
        // "not a value".
        default: return number();
        }
    }

    bool nested(bool (Grammar::*container)())
    {
        // Counted before descending, so the recursion is bounded: eight levels pass and the ninth
        // is refused. A failure below ends the whole check, which is why depth_ needs no care
        // then.
        if (++depth_ > max_body_depth)
            return fail("arrays and objects nested deeper than " + std::to_string(max_body_depth));
        const bool good = (this->*container)();
        --depth_;
        return good;
    }

    // Members (or elements) between `open` and `close`, separated by commas.
    template <typename Item>
    bool sequence(char close, Item item)
    {
        ++at_;  // the opening bracket
        space();
        if (take(close)) return true;
        for (;;) {
            if (!item()) return false;
            space();
            if (take(close)) return true;
            if (next() == '/') return fail("a comment");
            if (!take(',')) return fail(std::string("no ',' or '") + close + "'");
            space();
            // Looked for after a comma, because the empty container was already accepted before
            // the loop. "[1,]" gives "a trailing comma at offset 3".
            if (next() == close) return fail("a trailing comma");
        }
    }

    bool object()
    {
        return sequence('}', [this] {
            if (next() != '"') return fail("no key");
            if (!string()) return false;
            space();
            if (!take(':')) return fail("no ':' after the key");
            space();
            return value();
        });
    }

    bool array()
    {
        return sequence(']', [this] { return value(); });
    }

    bool word(const char* literal)
    {
        const std::string_view w(literal);
        // substr() cuts at the end of the text, so "nul" compares unequal without reading past it.
        // "truex" passes here and fails in the caller on the x.
        if (text_.substr(at_, w.size()) != w) return fail("not a value");
        at_ += w.size();
        return true;
    }

    bool digits()
    {
        const std::size_t from = at_;
        while (next() >= '0' && next() <= '9' && more()) ++at_;
        return at_ > from;
    }

    bool number()
    {
        take('-');
        // A zero must stand alone before the point or exponent: "-0.5" and "0e1" pass, "-012" does
        // not.
        if (take('0')) {
            if (next() >= '0' && next() <= '9' && more()) return fail("a number with a leading zero");
        } else if (!digits()) {
            return fail("not a value");
        }
        if (take('.') && !digits()) return fail("no digits after the decimal point");
        if (take('e') || take('E')) {
            if (!take('+')) take('-');
            if (!digits()) return fail("no digits in the exponent");
        }
        return true;
    }

    bool string()
    {
        ++at_;  // the opening quote
        for (;;) {
            if (!more()) return fail("an unterminated string");
            const auto c = static_cast<unsigned char>(next());
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return fail("an unescaped control character");
            if (c == '\\') {
                if (!escape()) return false;
            } else if (c >= 0x80) {
                if (!utf8()) return fail("a string that is not UTF-8");
            } else {
                ++at_;
            }
        }
    }

    bool escape()
    {
        ++at_;  // the backslash
        const char c = next();
        // Checked after next(), whose '\0' would otherwise be taken for the escaped character when
        // the text ends in a backslash.
        if (!more()) return fail("an unterminated string");
        ++at_;
        if (c == 'u') {
            for (int i = 0; i < 4; ++i, ++at_)
                if (!std::isxdigit(static_cast<unsigned char>(next())) || !more())
                    return fail("a \\u escape without four hexadecimal digits");
            return true;
        }
        const std::string_view escapes = "\"\\/bfnrt";
        return escapes.find(c) != std::string_view::npos || fail("an unknown escape");
    }

    // One UTF-8 sequence of two to four bytes: no overlong forms, no surrogates, nothing
    // beyond U+10FFFF.
    bool utf8()
    {
        // Bytes past the end read as 0, which lies outside each range below, so a sequence cut
        // short is refused. For E2 82 AC the length is 3, and 82 and AC both fit 80 to BF.
        const auto byte = [this](std::size_t i) {
            return at_ + i < text_.size() ? static_cast<unsigned char>(text_[at_ + i]) : 0u;
        };
        const unsigned lead = byte(0);
        std::size_t length = 0;
        unsigned low = 0x80, high = 0xBF;  // the second byte's range
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (byte(1) < low || byte(1) > high) return false;
        for (std::size_t i = 2; i < length; ++i)
            if (byte(i) < 0x80 || byte(i) > 0xBF) return false;
        at_ += length;
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    int depth_ = 0;
    std::string why_;
};

}  // namespace

std::optional<Json::Value> read_strict_json(std::string_view text, std::string& error)
{
    Grammar grammar(text);
    if (!grammar.check()) {
        error = "not JSON: " + grammar.why();
        return std::nullopt;
    }
    // What is left for jsoncpp to refuse: a key twice in one object.
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    Json::Value value;
    std::string why;
    std::istringstream in{std::string(text)};
    if (!Json::parseFromStream(builder, in, &value, &why)) {
        // A repeated key is known only by the phrase in jsoncpp's message; another version's
        // wording would turn it into the plain "not JSON". The library's own text never reaches
        // the caller.
        error = why.find("Duplicate key") != std::string::npos ? "not JSON: a key given twice in one object"
                                                               : "not JSON";
        return std::nullopt;
    }
    return value;
}

namespace {

// Made once each: their settings are a Json::Value of their own. Shared by every thread,
// which only read them.
Json::StreamWriterBuilder compact_writer(bool utf8)
{
    Json::StreamWriterBuilder made;
    // With no indentation jsoncpp writes no line breaks, so a value stays on one line.
    made["indentation"] = "";
    made["emitUTF8"] = utf8;
    made["precision"] = json_precision;
    return made;
}

}  // namespace

std::string json_text(const Json::Value& value)
{
    // Built at the first call, and only once even if several threads arrive together, as the
    // language guarantees for a local static.
    static const Json::StreamWriterBuilder writer = compact_writer(true);
    return Json::writeString(writer, value);
}

std::string json_ascii(const Json::Value& value)
{
    static const Json::StreamWriterBuilder writer = compact_writer(false);
    return Json::writeString(writer, value);
}

}  // namespace gateway
