#include "api/tokens.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "parsers.h"
#include "whole_file.h"

namespace gateway {
namespace {

// A token in clear in a tokens file is at least this long: a short one is guessed.
constexpr std::size_t shortest_token = 16;

// RFC 6750's b64token: what a Bearer credential is made of.
bool is_token68(std::string_view token)
{
    std::size_t at = 0;
    while (at < token.size() && (std::isalnum(static_cast<unsigned char>(token[at])) ||
                                 std::string_view("-._~+/").find(token[at]) != std::string_view::npos))
        ++at;
    if (at == 0) return false;
    while (at < token.size() && token[at] == '=') ++at;
    return at == token.size();
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

const char* scope_name(Scope scope) { return scope == Scope::write ? "write" : "read"; }

std::optional<Scope> scope_named(std::string_view name)
{
    for (const Scope scope : {Scope::read, Scope::write})
        if (name == scope_name(scope)) return scope;
    return std::nullopt;
}

std::string scope_choice() { return std::string(scope_name(Scope::read)) + " or " + scope_name(Scope::write); }

TokenStore::Digest TokenStore::digest_of(std::string_view token)
{
    Digest digest{};
    unsigned int length = 0;
    EVP_Digest(token.data(), token.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

void TokenStore::add(Identity identity, const Digest& digest, const std::string& where,
                     std::vector<std::string>& faults)
{
    for (const Token& t : tokens_) {
        if (t.identity.name == identity.name) {
            faults.push_back(where + "the name " + identity.name + " is given twice");
            return;
        }
        if (CRYPTO_memcmp(t.digest.data(), digest.data(), digest.size()) == 0) {
            faults.push_back(where + "the token of " + identity.name + " is " + t.identity.name + "'s too");
            return;
        }
    }
    tokens_.push_back({std::move(identity), digest});
}

TokenStore TokenStore::load(const std::string& token_file, const std::string& tokens_file,
                            std::vector<std::string>& faults)
{
    TokenStore store;
    std::string text;
    if (!token_file.empty()) {
        if (!tools::read_whole_file(token_file, text)) {
            faults.push_back("token_file: " + token_file + " cannot be read");
        } else {
            while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
            if (text.empty())
                faults.push_back("token_file: " + token_file + " holds no token");
            else
                store.add({legacy_name, Scope::write}, digest_of(text), "token_file: " + token_file + ": ", faults);
        }
    }
    if (tokens_file.empty()) return store;
    if (!tools::read_whole_file(tokens_file, text)) {
        faults.push_back("tokens_file: " + tokens_file + " cannot be read");
        return store;
    }
    const std::size_t before = store.size();
    const std::size_t faults_before = faults.size();
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        const std::string where = "tokens_file: " + tokens_file + " line " + std::to_string(number) + ": ";
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        if (fields.empty() || fields[0][0] == '#') continue;
        if (fields.size() != 3) {
            faults.push_back(where + "must be NAME SCOPE TOKEN");
            continue;
        }
        const tools::Parsed<std::string> name = tools::parse_name(fields[0]);
        if (!name) {
            faults.push_back(where + "the name " + name.rule);
            continue;
        }
        const std::optional<Scope> scope = scope_named(fields[1]);
        if (!scope) {
            faults.push_back(where + "the scope must be " + scope_choice() + ", not \"" + fields[1] + "\"");
            continue;
        }
        const std::string& token = fields[2];
        Digest digest{};
        if (token.compare(0, digest_prefix.size(), digest_prefix) == 0) {
            const std::string_view hex = std::string_view(token).substr(digest_prefix.size());
            bool good = hex.size() == 2 * digest.size();
            for (std::size_t i = 0; good && i < digest.size(); ++i) {
                const int high = hex_value(hex[2 * i]);
                const int low = hex_value(hex[2 * i + 1]);
                good = high >= 0 && low >= 0;
                digest[i] = static_cast<unsigned char>(high * 16 + low);
            }
            if (!good) {
                faults.push_back(where + "a digest must be sha256: and 64 hexadecimal digits");
                continue;
            }
        } else if (!is_token68(token) || token.size() < shortest_token) {
            faults.push_back(where + "a token must be " + std::to_string(shortest_token) +
                             " or more letters, digits and -._~+/ (then = as padding), or its sha256: digest");
            continue;
        } else {
            digest = digest_of(token);
        }
        store.add({*name.value, *scope}, digest, where, faults);
    }
    if (store.size() == before && faults.size() == faults_before) faults.push_back("tokens_file: " + tokens_file + " holds no token");
    return store;
}

bool TokenStore::has_name(std::string_view name) const
{
    for (const Token& t : tokens_)
        if (t.identity.name == name) return true;
    return false;
}

std::string TokenStore::digest_text(std::string_view token)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string text(digest_prefix);
    for (const unsigned char byte : digest_of(token)) {
        text += hex[byte >> 4];
        text += hex[byte & 0xF];
    }
    return text;
}

std::optional<Identity> TokenStore::find(std::string_view given) const
{
    const Digest digest = digest_of(given);
    std::optional<Identity> found;
    // Every digest is compared, so the time tells nothing of which one matched.
    for (const Token& t : tokens_)
        if (CRYPTO_memcmp(t.digest.data(), digest.data(), digest.size()) == 0) found = t.identity;
    return found;
}

}  // namespace gateway
