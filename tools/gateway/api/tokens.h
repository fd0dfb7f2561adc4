#pragma once
// Who may read and who may write: named tokens, each with its scope, kept as digests only.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// What a token allows; write allows reading too.
enum class Scope { read, write };
const char* scope_name(Scope scope);
// The scope of that name; nothing for a word that names none.
std::optional<Scope> scope_named(std::string_view name);
// The scopes' names as a rule says them: "read or write".
std::string scope_choice();

struct Identity {
    std::string name;
    Scope scope = Scope::read;

    bool may(Scope need) const { return scope == Scope::write || need == Scope::read; }
};

// What a tokens file writes in place of a token to keep none in clear: "sha256:" and the
// token's SHA-256 digest in 64 lower-case hexadecimal digits (`printf %s TOKEN | sha256sum`).
inline constexpr std::string_view digest_prefix = "sha256:";

// The gateway's tokens. Each is kept as its SHA-256 digest and nothing else; a token
// given is found by comparing its digest with every one kept, each comparison taking the
// same time whatever the bytes.
class TokenStore {
public:
    // Reads `tokens_file` (key "tokens_file"): a token a line, "NAME SCOPE TOKEN", NAME
    // as the names of units, SCOPE read or write, TOKEN as sent (letters, digits and
    // -._~+/=) or its digest; empty lines and lines starting with '#' aside. And
    // `token_file` (key "token_file"), the one token of older configurations: the file's
    // text but trailing white space, named operator, scope write. Either may be empty:
    // not read. Each fault is one line in `faults`: "tokens_file: PATH line 3: ...".
    static TokenStore load(const std::string& token_file, const std::string& tokens_file,
                           std::vector<std::string>& faults);

    bool empty() const { return tokens_.empty(); }
    std::size_t size() const { return tokens_.size(); }
    // Whose token `given` is; nothing when it is no one's.
    std::optional<Identity> find(std::string_view given) const;
    // Whether a token of that name is kept.
    bool has_name(std::string_view name) const;

    // What a tokens file writes in place of `token`: digest_prefix and its digest.
    static std::string digest_text(std::string_view token);

    // The name the old token file's token goes by.
    static constexpr const char* legacy_name = "operator";

private:
    using Digest = std::array<unsigned char, 32>;
    struct Token {
        Identity identity;
        Digest digest{};
    };
    static Digest digest_of(std::string_view token);
    // Adds a token; a fault when the name or the token is another's already.
    void add(Identity identity, const Digest& digest, const std::string& where, std::vector<std::string>& faults);

    std::vector<Token> tokens_;
};

}  // namespace gateway
